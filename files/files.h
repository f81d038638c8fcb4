#pragma once
// The file dialogs, the settings file and the recovery from file errors.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ends.h"
#include "core/program.h"
#include "files/settings_file.h"

namespace orbeline {

// FileErrorCode: the program's numbers for file failures.
namespace file_error {
constexpr int FileNotFound = 53, DeviceIO = 57, DiskFull = 61, PastEndOfFile = 62,
              BadFileName = 64, TooManyFiles = 67, DeviceUnavailable = 68,
              PermissionDenied = 70, DiskNotReady = 71, MediaError = 72,
              PathFileAccess = 75, PathNotFound = 76;
// A condition that none of the others names; it ends the program.
constexpr int Unexpected = 51;
}  // namespace file_error

// LocationNumber: which operation failed, for the non-recoverable message.
namespace location {
constexpr int OpenForReading = 3150, ReadBlockValue = 3160, ReadFlagOrCursor = 3170,
              ReadPreset = 3180, CloseAfterReading = 3190;
constexpr int OpenForWriting = 3500, WriteBlockValue = 3510, WriteFlagOrCursor = 3520,
              WritePreset = 3530, CloseAfterWriting = 3540;
constexpr int DirectoryListing = 3700;
}  // namespace location

enum class FileUse { Read, Write, List };

// The FileErrorCode for an errno value. `parentExists` tells a missing file to
// read (53) from a missing directory on its way (76).
int FileErrorCodeFor(int error, FileUse use, bool parentExists = true);
// The message of a handled code, or nullptr for one that ends the program.
const char* FileErrorMessage(int code);


// The LocationNumber of value `index` (1..329) of a settings file.
int LocationOfValue(int index, bool writing);

void LoadDialog(Program& p);
void SaveDialog(Program& p);
// The question step of each dialog; true when the dialog has ended.
bool LoadPrompt(Program& p);
bool SavePrompt(Program& p);

// Prints the question and reads one answer into FileName.
void AskLine(Program& p, std::string_view question);
// The one item of an answer line, or nothing when the line must be typed again.
std::optional<std::string> ParseAnswerLine(std::string_view line);
// The longest answer line that can be typed.
constexpr size_t kMaxAnswerLength = 255;

enum class NamePurpose { Load, Save };
enum class NameVerdict { Rejected, AskAgain, Recording, Settings, Accepted };
NameVerdict CheckFileName(Program& p, const std::string& name, NamePurpose purpose);

void DirectoryListing(Program& p);
// One entry's field of 18 columns.
std::string ListingField(const std::string& shownName, bool directory);

// The dialogs' settings file: the program's values, and a failure handed to
// RecoverFileError.
void WriteSettingsFile(Program& p, const std::string& name);
void ReadSettingsFile(Program& p, const std::string& name);

// Reports a handled failure and throws BackToQuestion, or ends the program.
[[noreturn]] void RecoverFileError(Program& p, int code, int location);

}  // namespace orbeline
