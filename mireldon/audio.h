#pragma once
// Where a play call's sound goes: the sound server, the ALSA default device,
// or one WAV file per call.
#include <cstddef>
#include <cstdint>
#include <string>

struct pa_simple;
typedef struct _snd_pcm snd_pcm_t;
typedef struct sf_private_tag SNDFILE;

namespace mireldon {

enum class OutputKind { Auto, Pulse, Alsa, Wav };

// The directory for WAV files when no sound server and no device answer:
// $XDG_CACHE_HOME/mireldon, else ~/.cache/mireldon, else /tmp/mireldon-wav-<uid>.
std::string FallbackWavDirectory();

class SoundOutput {
 public:
  // `wavDirectory` is absolute.
  SoundOutput(OutputKind kind, std::string wavDirectory);
  ~SoundOutput();
  SoundOutput(const SoundOutput&) = delete;
  SoundOutput& operator=(const SoundOutput&) = delete;

  // Finds which output answers now; says where the sound will go. Auto tries
  // each play again in the order PulseAudio, ALSA, WAV.
  std::string Choose();

  // One play call: Open, Write as the frames come, then Finish (waits until
  // everything has been heard) or Abort (drops what has not).
  bool Open(int rate);
  bool Write(const int16_t* frames, size_t count);
  void Finish();
  void Abort();
  // The file the last WAV play went to.
  const std::string& LastWav() const { return lastWav_; }

 private:
  bool OpenPulse(int rate);
  bool OpenAlsa(int rate);
  bool OpenWav(int rate);
  void Close(bool drain);

  OutputKind kind_;
  std::string wavDirectory_;
  int nextWav_ = 1;
  std::string lastWav_;
  pa_simple* pulse_ = nullptr;
  snd_pcm_t* alsa_ = nullptr;
  SNDFILE* wav_ = nullptr;
};

}  // namespace mireldon
