// libFuzzer target: any bytes as what the player's call socket receives.
// The player decodes a request from every prefix it has read so far, so
// each prefix is decoded with the bytes after it made unreadable (ASan):
// the decoder may read only what has arrived. The answers of the prefixes
// must agree with each other (more bytes never make a malformed request
// good; a complete request is complete at exactly one length, and no
// request waits for more than the longest there is), and a complete one
// encodes back to the same bytes (one of the old version, without a text,
// to the same request in the current version). The seeds (request_decoder_corpus/) are a
// load, a play, an identify and a window request; their byte 4 is the version, kVersion.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "contract/protocol.h"

namespace {

bool Same(const mireldon::Request& a, const mireldon::Request& b) {
  return a.call == b.call && a.segment == b.segment && a.imageDevice == b.imageDevice &&
         a.imageInode == b.imageInode && a.first == b.first && a.last == b.last &&
         a.cwd == b.cwd && a.name == b.name && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mireldon::Parse;
  std::vector<uint8_t> bytes(data, data + size);
  bool malformed = false;
  bool complete = false;
  for (size_t k = 0; k <= size; ++k) {
    ASAN_POISON_MEMORY_REGION(bytes.data() + k, size - k);
    mireldon::Request r;
    Parse result = mireldon::DecodeRequest(bytes.data(), k, r);
    ASAN_UNPOISON_MEMORY_REGION(bytes.data() + k, size - k);

    if (malformed && result != Parse::Malformed) abort();  // bad stays bad
    if (complete && result != Parse::Malformed) abort();   // nothing after the end
    if (result == Parse::NeedMore && k >= mireldon::kMaxRequest) abort();
    if (result == Parse::Malformed) malformed = true;
    if (result != Parse::Complete) continue;

    complete = true;
    using mireldon::Call;
    if (r.call != Call::Load && r.call != Call::Play && r.call != Call::Identify &&
        r.call != Call::Window)
      abort();
    // Only a load names a file, a window gives its 8 bytes, only a play names blocks.
    if (r.call == Call::Window ? !r.cwd.empty() || r.name.size() != mireldon::kWindowBytes
                               : r.call != Call::Load && (!r.cwd.empty() || !r.name.empty()))
      abort();
    if (r.call != Call::Play && (r.first || r.last)) abort();
    if (r.cwd.size() > mireldon::kMaxText || r.name.size() > mireldon::kMaxText ||
        r.text.size() > mireldon::kMaxText)
      abort();
    if (data[4] == mireldon::kOldVersion && !r.text.empty()) abort();
    std::vector<uint8_t> again = mireldon::EncodeRequest(r);
    if (data[4] == mireldon::kVersion && (again.size() != k || std::memcmp(again.data(), data, k) != 0))
      abort();
    mireldon::Request back;
    if (mireldon::DecodeRequest(again.data(), again.size(), back) != Parse::Complete) abort();
    if (!Same(back, r)) abort();
  }
  return 0;
}
