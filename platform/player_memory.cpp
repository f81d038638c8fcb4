/*
 * Decodes interrupt vectors from linear memory, and stands in for a resident player with a byte
 * image and preset results. Setup writes a vector and the name bytes it points to into the image.
 * Each call is logged with a snapshot of the area, taken before any results are written, and then
 * the callback runs.
 */
#include "platform/player_memory.h"

#include <algorithm>

namespace platform {

PlayerMemory::Vector PlayerMemory::ReadVector(int n) {
  // A vector takes four bytes, offset first and low byte first: vector 0x21 starts at 0x84.
  uint32_t a = uint32_t(n) * 4;
  Vector v;
  v.offset = uint16_t(ReadLinear(a) | (ReadLinear(a + 1) << 8));
  v.segment = uint16_t(ReadLinear(a + 2) | (ReadLinear(a + 3) << 8));
  return v;
}

void ScriptedPlayerMemory::SetVector(int n, uint16_t segment, uint16_t offset) {
  uint32_t a = uint32_t(n) * 4;
  image_[a] = offset & 0xFF;
  image_[a + 1] = offset >> 8;
  image_[a + 2] = segment & 0xFF;
  image_[a + 3] = segment >> 8;
}

void ScriptedPlayerMemory::WriteBytes(uint16_t segment, uint16_t offset, const std::string& bytes) {
  // The 16-bit cast wraps the offset, so bytes running past 0xFFFF continue at the start of the
  // same segment.
  for (size_t i = 0; i < bytes.size(); ++i)
    image_[Linear(segment, uint16_t(offset + i))] = static_cast<uint8_t>(bytes[i]);
}

void ScriptedPlayerMemory::InstallPlayer(int vector, uint16_t segment, uint16_t offset,
                                         const std::string& name) {
  SetVector(vector, segment, offset);
  WriteBytes(segment, offset, name);
}

std::vector<uint8_t> ScriptedPlayerMemory::SnapshotArea(uint16_t segment) {
  std::vector<uint8_t> area(mireldon::area::Size);
  // The index is 16 bits wide, so the loop ends only while the area size is below 65536.
  for (uint16_t i = 0; i < area.size(); ++i) area[i] = image_[Linear(segment, i)];
  return area;
}

void ScriptedPlayerMemory::CallLoad(uint16_t segment, const std::string& name, const std::string& text) {
  Call c{Call::Load, segment, name, 0, 0, 0, 0, SnapshotArea(segment), text};
  calls_.push_back(c);
  image_[Linear(segment, mireldon::area::LoadStatus)] = loadStatus;
  // Any other status leaves the recording bounds in the area as they were.
  if (loadStatus == 255) {
    namespace area = mireldon::area;
    image_[Linear(segment, area::RecordingStart)] = recordingStart & 0xFF;
    image_[Linear(segment, area::RecordingStart + 1)] = recordingStart >> 8;
    image_[Linear(segment, area::RecordingEnd)] = recordingEnd & 0xFF;
    image_[Linear(segment, area::RecordingEnd + 1)] = recordingEnd >> 8;
  }
  if (onCall) onCall(calls_.back());
}

uint8_t ScriptedPlayerMemory::CallWindow(uint16_t segment, uint32_t from, uint32_t to) {
  Call c{Call::Window, segment, "", 0, 0, from, to, SnapshotArea(segment), ""};
  calls_.push_back(c);
  if (windowStatus == 255) {
    namespace area = mireldon::area;
    // The inner minimum turns a reversed window into length 0 instead of a huge unsigned value.
    // From 100 to 300 gives 200, cut to 150 if the recording ends there.
    const uint32_t end = std::min<uint32_t>(to - std::min(from, to), recordingEnd);
    image_[Linear(segment, area::RecordingStart)] = 0;
    image_[Linear(segment, area::RecordingStart + 1)] = 0;
    image_[Linear(segment, area::RecordingEnd)] = end & 0xFF;
    image_[Linear(segment, area::RecordingEnd + 1)] = end >> 8;
  }
  if (onCall) onCall(calls_.back());
  return windowStatus;
}

PlayResult ScriptedPlayerMemory::CallPlay(uint16_t segment, int16_t first, int16_t last) {
  calls_.push_back(Call{Call::Play, segment, "", first, last, 0, 0, SnapshotArea(segment), ""});
  if (onCall) onCall(calls_.back());
  // Read after the callback has run, and nothing is written to the area here.
  return playResult;
}

std::vector<ScriptedPlayerMemory::Call> ScriptedPlayerMemory::PlayCalls() const {
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.kind == Call::Play) out.push_back(c);
  return out;
}

}  // namespace platform
