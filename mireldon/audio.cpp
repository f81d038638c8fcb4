/*
 * Plays mono 16-bit speech through PulseAudio, ALSA or a numbered WAV file. Open drops whatever
 * was open and sets one of pulse_, alsa_ or wav_; Write goes to whichever is set, and Close
 * releases it and nulls it again. Under OutputKind::Auto the three are tried in that order, each
 * failure leaving its handle null so that the next can take over. Finish lets queued sound play
 * out, while Abort discards it.
 */
#include "mireldon/audio.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "mireldon/runtime.h"

namespace mireldon {

namespace {

constexpr unsigned kLatencyMicroseconds = 250000;  // short, so an ended call stops soon

// Replaces ALSA's own handler, which would print library errors to stderr; failures are still seen
// through return codes.
void Quiet(const char*, int, const char*, int, const char*, ...) {}

bool MakeDirectories(const std::string& path) {
  // Starts at 1 to pass over a leading slash: `/a/b` makes `/a`, then `/a/b`. EEXIST also comes
  // back for a plain file, hence the check with stat at the end. An empty path makes nothing and
  // fails there.
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/')
      if (mkdir(path.substr(0, i).c_str(), 0777) != 0 && errno != EEXIST) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

pa_simple* NewPulse(int rate, int* error) {
  pa_sample_spec format{PA_SAMPLE_S16NE, uint32_t(rate), 1};
  // Only the target length is set; -1 leaves the other fields to the server. At 8000 Hz, 250 ms is
  // 2000 frames, or 4000 bytes.
  pa_buffer_attr attr{uint32_t(-1), uint32_t(pa_usec_to_bytes(kLatencyMicroseconds, &format)),
                      uint32_t(-1), uint32_t(-1), uint32_t(-1)};
  return pa_simple_new(nullptr, "MIRELDON", PA_STREAM_PLAYBACK, nullptr, "speech", &format,
                       nullptr, &attr, error);
}

}  // namespace

std::string FallbackWavDirectory() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // An unset, empty or relative value is passed over, so the result never depends on the working
  // directory.
  if (cache && cache[0] == '/') return std::string(cache) + "/mireldon";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/mireldon";
  return "/tmp/mireldon-wav-" + std::to_string(getuid());
}

SoundOutput::SoundOutput(OutputKind kind, std::string wavDirectory)
    : kind_(kind), wavDirectory_(std::move(wavDirectory)) {
  snd_lib_error_set_handler(Quiet);
}

SoundOutput::~SoundOutput() { Close(false); }

namespace {

bool PulseAnswers() {
  int error = 0;
  pa_simple* p = NewPulse(8000, &error);
  if (p) pa_simple_free(p);
  return p != nullptr;
}

bool AlsaAnswers() {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so that a device in use fails at once instead of holding up the probe.
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) != 0) return false;
  snd_pcm_close(pcm);
  return true;
}

}  // namespace

// Only describes what would be used now: the probes are closed again and no choice is stored. Open
// makes its own attempts, so under Auto it can end up elsewhere if a device comes or goes in
// between.
std::string SoundOutput::Choose() {
  const std::string pulse = "sound through PulseAudio", alsa = "sound through the ALSA default device",
                    wav = "each play written to " + wavDirectory_ + "/play-NNNN.wav",
                    silent = " (which does not answer now)";
  switch (kind_) {
    case OutputKind::Pulse: return pulse + (PulseAnswers() ? "" : silent);
    case OutputKind::Alsa: return alsa + (AlsaAnswers() ? "" : silent);
    case OutputKind::Wav: MakeDirectories(wavDirectory_); return wav;
    case OutputKind::Auto: break;
  }
  if (PulseAnswers()) return pulse;
  if (AlsaAnswers()) return alsa;
  MakeDirectories(wavDirectory_);
  return "no sound device: " + wav;
}

bool SoundOutput::OpenPulse(int rate) {
  int error = 0;
  pulse_ = NewPulse(rate, &error);
  // Logged only when this output was asked for by name; under Auto a failure just means trying the
  // next one.
  if (!pulse_ && kind_ == OutputKind::Pulse) Log("PulseAudio: %s", pa_strerror(error));
  return pulse_ != nullptr;
}

bool SoundOutput::OpenAlsa(int rate) {
  int e = snd_pcm_open(&alsa_, "default", SND_PCM_STREAM_PLAYBACK, 0);
  if (e == 0) {
    e = snd_pcm_set_params(alsa_, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           unsigned(rate), 1, kLatencyMicroseconds);
    if (e != 0) {
      // The handle must be null after a failed setup, since both the return value and Write go by
      // it.
      snd_pcm_close(alsa_);
      alsa_ = nullptr;
    }
  } else {
    alsa_ = nullptr;
  }
  if (e != 0 && kind_ == OutputKind::Alsa) Log("ALSA: %s", snd_strerror(e));
  return alsa_ != nullptr;
}

bool SoundOutput::OpenWav(int rate) {
  if (!MakeDirectories(wavDirectory_)) {
    Log("cannot make %s", wavDirectory_.c_str());
    return false;
  }
  // Never overwrite: files of an earlier run keep their numbers.
  for (;; ++nextWav_) {
    char name[32];
    std::snprintf(name, sizeof name, "/play-%04d.wav", nextWav_);
    std::string path = wavDirectory_ + name;
    // O_EXCL makes the existence check and the creation one step. If play-0000.wav and
    // play-0001.wav exist, a count starting at 0 moves on to play-0002.wav.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      Log("cannot write %s", path.c_str());
      return false;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // SF_TRUE hands the descriptor to libsndfile, so the later sf_close closes it too.
    wav_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!wav_) {
      close(fd);
      unlink(path.c_str());
      Log("cannot write %s", path.c_str());
      return false;
    }
    // The return skips the loop's own increment, so the number is moved on here for the next play.
    ++nextWav_;
    lastWav_ = path;
    return true;
  }
}

bool SoundOutput::Open(int rate) {
  Close(false);
  switch (kind_) {
    case OutputKind::Pulse: return OpenPulse(rate);
    case OutputKind::Alsa: return OpenAlsa(rate);
    case OutputKind::Wav: return OpenWav(rate);
    case OutputKind::Auto: return OpenPulse(rate) || OpenAlsa(rate) || OpenWav(rate);
  }
  return false;
}

bool SoundOutput::Write(const int16_t* frames, size_t count) {
  if (pulse_) {
    int error = 0;
    return pa_simple_write(pulse_, frames, count * sizeof *frames, &error) == 0;
  }
  if (alsa_) {
    while (count > 0) {
      snd_pcm_sframes_t n = snd_pcm_writei(alsa_, frames, count);
      // After an underrun recover returns 0, so nothing is advanced and the same frames are
      // written again. A short write goes on with the rest: 600 of 1000 taken leaves 400. An error
      // it cannot recover from stays negative and ends the write.
      if (n < 0) n = snd_pcm_recover(alsa_, int(n), 1);
      if (n < 0) return false;
      frames += n;
      count -= size_t(n);
    }
    return true;
  }
  if (wav_) return sf_writef_short(wav_, frames, sf_count_t(count)) == sf_count_t(count);
  return false;
}

// Draining waits until the queued sound has played. Each handle is nulled once released, so a
// repeated call does nothing. A WAV file keeps all its frames either way.
void SoundOutput::Close(bool drain) {
  int error = 0;
  if (pulse_) {
    if (drain) pa_simple_drain(pulse_, &error);
    else pa_simple_flush(pulse_, &error);
    pa_simple_free(pulse_);
    pulse_ = nullptr;
  }
  if (alsa_) {
    if (drain) snd_pcm_drain(alsa_);
    else snd_pcm_drop(alsa_);
    snd_pcm_close(alsa_);
    alsa_ = nullptr;
  }
  if (wav_) {
    sf_close(wav_);
    wav_ = nullptr;
  }
}

void SoundOutput::Finish() { Close(true); }
void SoundOutput::Abort() { Close(false); }

}  // namespace mireldon
