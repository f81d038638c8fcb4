// The WAV back end: the file of each play, and RF64 for plays too long for a WAV.
#include <gtest/gtest.h>

#include "contract/protocol.h"
#include "mireldon/output.h"
#include "synth.h"

namespace {

using mireldon::status::Done;

TEST(WavOutput, EachPlayIsAFileOfItsOwnAndALongOneIsRf64) {
  synth::TempDir dir;
  auto wav = mireldon::MakeWavOutput(dir.path + "/plays", false);
  auto tone = synth::Tone(1000, 8000, 400, 16000);
  struct Case {
    uint64_t frames;
    int container;
  } cases[] = {{1000, SF_FORMAT_WAV},
               {0, SF_FORMAT_WAVEX},  // length unknown: RF64 that turns WAV when it fits
               {uint64_t(3) << 30, SF_FORMAT_RF64}};
  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.frames);
    ASSERT_EQ(wav->Open({8000, c.frames}), Done) << wav->Error();
    ASSERT_EQ(wav->Write(tone.data(), tone.size(), nullptr), Done);
    ASSERT_EQ(wav->Drain(nullptr), Done);
    wav->Close();
    char name[32];
    std::snprintf(name, sizeof name, "/plays/play-%04d.wav", ++n);
    EXPECT_EQ(wav->LastFile(), dir.path + name);
    auto got = synth::ReadSound(wav->LastFile());
    EXPECT_EQ(got.format & SF_FORMAT_TYPEMASK, c.container);
    EXPECT_EQ(got.samples, tone);
  }
}

}  // namespace
