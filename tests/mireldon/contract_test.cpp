// What the player and its callers share: the runtime directory, names,
// messages, the memory layout, the units and the speed mapping.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "mireldon/image.h"
#include "contract/protocol.h"
#include "mireldon/tables.h"

namespace {

using namespace mireldon;

// The variable's value counts only when it is an absolute path; unset, empty and relative values
// all lead to the directory in /tmp that ends in the user's number. Trailing slashes are dropped
// before the name is joined, so "/" gives "/mireldon" and not "//mireldon".
TEST(Contract, RuntimeDirectory) {
  struct Case {
    const char* xdg;
    const char* want;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/mireldon"},
      {"/run/user/1000//", "/run/user/1000/mireldon"},
      {"/", "/mireldon"},
      {nullptr, "/tmp/mireldon-1000"},
      {"", "/tmp/mireldon-1000"},
      {"run/user/1000", "/tmp/mireldon-1000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RuntimeDirectory(c.xdg, 1000), c.want) << (c.xdg ? c.xdg : "(unset)");
}

// The mode carries the file type too: 040700 is a directory with permissions 0700. Those
// permissions must match exactly, so the looser 0750 and the stricter 0600 are both refused.
TEST(Contract, OnlyAPrivateDirectoryOfTheUserIsUsable) {
  struct Case {
    bool isDirectory;
    unsigned owner, mode;
    DirectoryCheck want;
  } cases[] = {
      {true, 1000, 040700, DirectoryCheck::Usable},
      {true, 1000, 042700, DirectoryCheck::Usable},  // set-group-ID from the parent
      {true, 0, 040700, DirectoryCheck::OtherOwner},
      {true, 1000, 040750, DirectoryCheck::WrongMode},
      {true, 1000, 040600, DirectoryCheck::WrongMode},
      {false, 1000, 0100700, DirectoryCheck::NotADirectory},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckRuntimeDirectory(c.isDirectory, c.owner, c.mode, 1000), c.want)
        << c.owner << " " << std::oct << c.mode;
}

// Joining adds a slash only where one is needed; "..", spaces and shell characters pass through
// unchanged. An absolute name needs no directory, while a relative one without an absolute
// directory gives an empty string.
TEST(Contract, NamesResolveAgainstTheCallersDirectoryExactlyAsGiven) {
  struct Case {
    const char *cwd, *name, *want;
  } cases[] = {
      {"/home/u/speech", "SPEECH.SPK", "/home/u/speech/SPEECH.SPK"},
      {"/home/u/speech/", "speech.spk", "/home/u/speech/speech.spk"},
      {"/", "SPEECH.SPK", "/SPEECH.SPK"},
      {"/home/u", "../v/A B.SPK", "/home/u/../v/A B.SPK"},
      {"/home/u", "x;rm -rf $(pwd)`id`", "/home/u/x;rm -rf $(pwd)`id`"},
      {"/home/u", "/data/ONE.SPK", "/data/ONE.SPK"},
      {"", "/data/ONE.SPK", "/data/ONE.SPK"},
      {"", "SPEECH.SPK", ""},
      {"relative", "SPEECH.SPK", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveName(c.cwd, c.name), c.want) << c.cwd << " | " << c.name;
}

// The bytes within the device and inode numbers all differ, so a swapped or dropped byte shows in
// the round trip. The inode's bytes also have their top bit set, which would expose a sign
// extension.
Request LoadRequest() {
  Request r;
  r.call = Call::Load;
  r.segment = 0x1000;
  r.imageDevice = 0x0102030405060708;
  r.imageInode = 0xF1F2F3F4F5F6F7F8;
  r.cwd = "/home/u";
  r.name = "SPEECH.SPK";
  return r;
}

Request PlayRequest() {
  Request r;
  r.call = Call::Play;
  r.segment = 0x9000;
  r.first = 5;
  r.last = 64;
  return r;
}

// A field left out of this comparison could be lost between encoding and decoding without any test
// here failing.
bool Same(const Request& a, const Request& b) {
  return a.call == b.call && a.segment == b.segment && a.imageDevice == b.imageDevice &&
         a.imageInode == b.imageInode && a.first == b.first && a.last == b.last && a.cwd == b.cwd &&
         a.name == b.name && a.text == b.text;
}

TEST(Contract, RequestsArriveWholeOrNotAtAll) {
  for (const Request& sent : {LoadRequest(), PlayRequest()}) {
    std::vector<uint8_t> bytes = EncodeRequest(sent);
    // A stream socket may deliver a request in pieces of any length, so each proper prefix, the
    // empty one included, has to ask for more rather than be refused.
    for (size_t n = 0; n < bytes.size(); ++n) {
      Request got;
      ASSERT_EQ(DecodeRequest(bytes.data(), n, got), Parse::NeedMore) << n;
    }
    Request got;
    ASSERT_EQ(DecodeRequest(bytes.data(), bytes.size(), got), Parse::Complete);
    EXPECT_TRUE(Same(got, sent));
    // One byte too many makes the whole request malformed; it is not taken as the start of a
    // second one.
    bytes.push_back(0);
    EXPECT_EQ(DecodeRequest(bytes.data(), bytes.size(), got), Parse::Malformed);
  }
}

// A caller of the version before the transcript's name sends no text length.
TEST(Contract, OldLoadRequestsAreStillServed) {
  Request sent = LoadRequest();
  sent.text = "SPEECH.TXT";
  std::vector<uint8_t> bytes = EncodeRequest(sent);
  Request got;
  ASSERT_EQ(DecodeRequest(bytes.data(), bytes.size(), got), Parse::Complete);
  EXPECT_EQ(got.text, "SPEECH.TXT");
  // The old form has no place for a text, so it must be empty before encoding, or its bytes would
  // trail the request.
  sent.text.clear();
  bytes = EncodeRequest(sent);
  bytes[4] = kOldVersion;
  // Cutting out the bytes by which the newer header is longer leaves the directory and name
  // directly behind the shorter header, as an old caller sends them.
  bytes.erase(bytes.begin() + kOldRequestHeader, bytes.begin() + kRequestHeader);
  for (size_t n = 0; n < bytes.size(); ++n)
    ASSERT_EQ(DecodeRequest(bytes.data(), n, got), Parse::NeedMore) << n;
  ASSERT_EQ(DecodeRequest(bytes.data(), bytes.size(), got), Parse::Complete);
  // The same object held "SPEECH.TXT" from the first decoding, so this also proves that an old
  // request clears the text.
  EXPECT_TRUE(Same(got, sent));
  // Its replies are the ones it knows.
  EXPECT_EQ(EncodeReply({ReplyKind::Finished, status::Done})[4], kOldVersion);
}

TEST(Contract, MalformedRequestsAreRecognised) {
  auto bad = [](std::vector<uint8_t> b, const char* why) {
    Request got;
    EXPECT_EQ(DecodeRequest(b.data(), b.size(), got), Parse::Malformed) << why;
  };
  // The bytes are taken by value, so each case damages its own copy and the next starts from a
  // good request.
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  std::vector<uint8_t> load = EncodeRequest(LoadRequest()), play = EncodeRequest(PlayRequest());
  bad(with(load, 0, 'X'), "magic");
  // Three bytes would normally mean NeedMore; a magic that is already wrong is refused without
  // waiting for the rest.
  bad({'M', 'R', 'X'}, "a wrong magic before the header is whole");
  bad(with(load, 4, kOldVersion - 1), "a version older than the oldest served");
  bad(with(load, 4, kVersion + 1), "a newer version");
  bad(with(load, 5, 3), "unknown call");
  bad(with(load, 5, 0), "call 0");
  bad(with(load, 24, 1), "a load with blocks");
  Request named = PlayRequest();
  named.name = "X";
  bad(EncodeRequest(named), "a play with a name");
  Request huge = LoadRequest();
  huge.name.assign(kMaxText + 1, 'x');
  bad(EncodeRequest(huge), "too long a name");
  bad(std::vector<uint8_t>(40, 0), "zeros");
}

TEST(Contract, Replies) {
  for (ReplyKind k : {ReplyKind::Accepted, ReplyKind::Finished})
    for (uint8_t s : {uint8_t(0), status::NotFound, status::Done}) {
      std::vector<uint8_t> b = EncodeReply({k, s});
      ASSERT_EQ(b.size(), kReplySize);
      Reply r;
      ASSERT_TRUE(DecodeReply(b.data(), r));
      EXPECT_EQ(r.kind, k);
      EXPECT_EQ(r.status, s);
    }
  // A Progress carries the position heard in the status's two bytes.
  for (uint16_t heard : {uint16_t(0), uint16_t(0x1234), uint16_t(65534), kNothingHeard}) {
    // 0x1234 has two different bytes, so an encoder and decoder that disagree on their order would
    // fail here.
    Reply progress{ReplyKind::Progress};
    progress.heard = heard;
    std::vector<uint8_t> b = EncodeReply(progress);
    ASSERT_EQ(b.size(), kReplySize);
    Reply r;
    ASSERT_TRUE(DecodeReply(b.data(), r));
    EXPECT_EQ(r.kind, ReplyKind::Progress);
    EXPECT_EQ(r.heard, heard);
  }
  std::vector<uint8_t> b = EncodeReply({ReplyKind::Finished, 1});
  Reply r;
  // One flipped bit in the magic, the version, the kind or the byte after the status is enough for
  // a refusal. Byte 6, the status itself, is left out.
  for (size_t at : {0, 4, 5, 7}) {
    auto c = b;
    c[at] ^= 0x40;
    EXPECT_FALSE(DecodeReply(c.data(), r)) << at;
  }
  // The path of a fallback WAV file follows its header.
  std::string path = "/home/me/.cache/mireldon/play-0001.wav";
  b = EncodeWavFile(path);
  ASSERT_TRUE(DecodeReply(b.data(), r));
  EXPECT_EQ(r.kind, ReplyKind::WavFile);
  ASSERT_EQ(r.textLength, path.size());
  EXPECT_EQ(std::string(b.begin() + kReplySize, b.end()), path);
  b[7] = 0xFF;  // longer than any path
  EXPECT_FALSE(DecodeReply(b.data(), r));
}

// The lookup that the program does: vectors 40h..7Fh, the name at the target.
int FindName(const std::vector<uint8_t>& image, uint16_t& segment) {
  for (int n = 0x40; n <= 0x7F; ++n) {
    // A vector is four bytes, offset first and then segment, each low byte first: vector 60h lies
    // at bytes 180h to 183h.
    uint16_t off = uint16_t(image[4 * n] | image[4 * n + 1] << 8);
    uint16_t seg = uint16_t(image[4 * n + 2] | image[4 * n + 3] << 8);
    if (seg == 0 || seg > 65024) continue;
    bool same = true;
    // The offset is cut to 16 bits at each step, so a name that starts near the end of a segment
    // wraps to its beginning.
    for (int i = 0; i < 12; ++i)
      if (image[Linear(seg, uint16_t(off + i))] != uint8_t(kPlayerName[i])) same = false;
    // A match at an offset below area::Size does not count and the search goes on. The segment is
    // written only on success, so it keeps its old value when -1 is returned.
    if (same && off >= area::Size) {
      segment = seg;
      return n;
    }
  }
  return -1;
}

TEST(Contract, ThePlayerTakesTheFirstFreeVectorAndNothingElse) {
  std::vector<uint8_t> image(kImageSize, 0);
  ASSERT_EQ(InstallPlayer(image.data()), 0x60);
  uint16_t segment = 0;
  EXPECT_EQ(FindName(image, segment), 0x60);
  EXPECT_EQ(segment, kSegment);
  // Only the vector and the name differ from zero.
  std::vector<uint8_t> expected(kImageSize, 0);
  std::memcpy(&expected[Linear(kSegment, kNameOffset)], kPlayerName, 12);
  // The vector's own bytes are copied from the image because the lookup above has already checked
  // them; a change anywhere else makes the comparison fail.
  std::memcpy(&expected[0x60 * 4], &image[0x60 * 4], 4);
  EXPECT_TRUE(image == expected);
  RemovePlayer(image.data(), 0x60);
  EXPECT_EQ(FindName(image, segment), -1);
  EXPECT_TRUE(image == std::vector<uint8_t>(kImageSize, 0));

  std::vector<uint8_t> busy(kImageSize, 0);
  // One nonzero byte makes a vector taken, whether in its segment, as here, or in its offset, as
  // in the next line. The first free one is then 62h.
  busy[0x60 * 4 + 2] = 1;
  busy[0x61 * 4] = 1;
  EXPECT_EQ(InstallPlayer(busy.data()), 0x62);
  // With all eight vectors from 60h to 67h taken, installing fails; it does not go on to 68h,
  // though the lookup reads up to 7Fh.
  for (int n = 0x60; n <= 0x67; ++n) busy[n * 4 + 3] = 0xF0;
  std::vector<uint8_t> full = busy;
  EXPECT_EQ(InstallPlayer(full.data()), -1);
}

TEST(Contract, PositionsAreHundredthsOfASecond) {
  struct Case {
    uint64_t frames;
    int rate;
    uint64_t end;
  } cases[] = {
      {8000, 8000, 100},       {8001, 8000, 101},         {22050 * 600, 22050, 60000},
      {44100 * 600, 44100, 60000}, {11025 * 3 + 1, 11025, 301}, {5242800, 8000, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " at " << c.rate);
    EXPECT_EQ(EndPosition(c.frames, c.rate), c.end);
    // The end position rounds up, so it can point past the last frame: 8001 frames at 8000 Hz end
    // at 101, which is frame 8080, and FrameAt cuts that back to 8001.
    EXPECT_EQ(FrameAt(uint32_t(c.end), c.rate, c.frames), c.frames);  // the end is the end
    // A position inside the recording rounds down instead: at 22050 Hz, position 1 is frame 220,
    // not 220.5.
    EXPECT_EQ(FrameAt(1, c.rate, c.frames), size_t(c.rate / 100));
  }
  // 65535 x 44100 is 2890093500, too large for a signed 32-bit number before the division by 100.
  // The huge frame count keeps the cut at the end out of play.
  EXPECT_EQ(FrameAt(65535, 44100, ~size_t(0)), 28900935u);  // no overflow
}

TEST(Contract, TheMiddlePresetOfEachModeIsNaturalSpeed) {
  const uint8_t clock[9] = {100, 110, 120, 130, 140, 168, 197, 226, 255};
  const uint8_t normal[9] = {225, 229, 233, 237, 241, 244, 248, 251, 255};
  for (auto [mode, table] : {std::pair{uint8_t(1), clock}, std::pair{uint8_t(0), normal}}) {
    SCOPED_TRACE(int(mode));
    EXPECT_EQ(SpeedFactor(table[4], mode), 1.0);
    for (int d = 1; d < 9; ++d) EXPECT_GT(SpeedFactor(table[d], mode), SpeedFactor(table[d - 1], mode)) << d;
    EXPECT_GE(SpeedFactor(table[0], mode), 0.5);
    EXPECT_LE(SpeedFactor(table[8], mode), 2.0);
  }
  // The lowest speed value still gives a factor above zero in both modes, so a length divided by
  // it stays finite.
  EXPECT_EQ(SpeedFactor(0, 1), 1 / 16.0);
  EXPECT_EQ(SpeedFactor(0, 0), 1 / 16.0);
}

TEST(Contract, TheEntry4321AndLittleEndianPositions) {
  uint8_t area[area::Size] = {};
  // Each entry is a start and an end, low byte first. Only the full 4, 3, 2, 1 means nothing to
  // play; the third entry differs in its last byte alone and is an ordinary block.
  uint8_t entries[] = {4, 3, 2, 1, 0x34, 0x12, 0x78, 0x56, 4, 3, 2, 0};
  std::memcpy(area + area::BlockAddresses, entries, sizeof entries);
  // Blocks count from 1 and the tables from 0, so index 1 belongs to block 2.
  area[area::RepeatCounts + 1] = 7;
  area[area::EchoFlags + 1] = 2;
  area[area::PauseDigits + 1] = 9;
  BlockPlay b1 = ReadBlock(area, 1), b2 = ReadBlock(area, 2), b3 = ReadBlock(area, 3);
  EXPECT_TRUE(b1.nothing);
  EXPECT_FALSE(b2.nothing);
  EXPECT_FALSE(b3.nothing);
  EXPECT_EQ(b2.start, 0x1234);
  EXPECT_EQ(b2.end, 0x5678);
  EXPECT_EQ(b2.count, 7);
  EXPECT_TRUE(b2.echo);
  EXPECT_EQ(b2.pause, 9);
  EXPECT_EQ(ReadBlock(area, 64).count, 0);
}

}  // namespace

// The status table of docs/mireldon.md is the one in the header, row for row.
TEST(Contract, TheDocumentedStatusTableIsTheHeadersTable) {
  std::ifstream doc(SOURCE_DIR "/docs/mireldon.md");
  ASSERT_TRUE(doc) << "no docs/mireldon.md";
  std::vector<std::pair<int, std::string>> documented;
  bool inTable = false;
  for (std::string line; std::getline(doc, line);) {
    // Any other heading of this level ends the section, so numbered tables elsewhere in the
    // document are not collected.
    if (line.rfind("### ", 0) == 0) inTable = line == "### Status numbers";
    int number = 0;
    char text[200] = {};
    // Both fields must be read, which passes over the table's title row and rule, as neither has a
    // number there. The limit of 199 leaves room for the terminator.
    if (inTable && std::sscanf(line.c_str(), "| %d | %199[^|]|", &number, text) == 2) {
      std::string t = text;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      documented.emplace_back(number, t);
    }
  }
  std::vector<std::pair<int, std::string>> header;
  for (const auto& s : mireldon::kStatusTexts) header.emplace_back(s.number, s.text);
  // The comparison covers order and length too, so a row added, removed or moved on one side alone
  // fails.
  EXPECT_EQ(documented, header);
}
