// The Linux error conditions sorted into the program's codes, and the one
// place where file failures go.
#include <cerrno>

#include "effects/effects.h"
#include "files/files.h"
#include "player/player.h"

namespace orbeline {

int FileErrorCodeFor(int error, FileUse use, bool parentExists) {
  using namespace file_error;
  switch (error) {
    case ENOENT:
      // Only a read whose directory exists can be missing just the file (53); a write that meets
      // ENOENT has no directory to create in, so it gives 76 whatever parentExists says.
      return use == FileUse::Read && parentExists ? FileNotFound : PathNotFound;
    case ENOTDIR:
    case ELOOP:
      return PathNotFound;
    case EISDIR:
    case EOPNOTSUPP:  // refused: not a regular file
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
    // Where both names share one value, a second label would be a duplicate case and would not
    // compile.
    case ENOTSUP:
#endif
    case EBUSY:
    case ETXTBSY:
      return PathFileAccess;
    case EACCES:
    case EPERM:
      // A refused write is reported as a write-protected diskette (70), a refused read or listing
      // as 75, which shows "Path not found."
      return use == FileUse::Write ? PermissionDenied : PathFileAccess;
    case EROFS:
      return PermissionDenied;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
      return BadFileName;
    case EMFILE:
    case ENFILE:
      return TooManyFiles;
    case ENOSPC:
    case EFBIG:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return DiskFull;
    case EIO:
      return DeviceIO;
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
#ifdef EMEDIUMTYPE
    case EMEDIUMTYPE:
#endif
      return DiskNotReady;
#ifdef EUCLEAN
    case EUCLEAN:
#endif
    case EBADMSG:
      return MediaError;
    case ENXIO:
    case ENODEV:
      return DeviceUnavailable;
    default:
      return Unexpected;
  }
}

const char* FileErrorMessage(int code) {
  using namespace file_error;
  switch (code) {
    case FileNotFound: return "File not found.";
    case DeviceIO:
    case TooManyFiles:
    case DiskNotReady:
    case MediaError: return "I/O error, please check your disk drive.";
    case PastEndOfFile: return "The file is corrupt or is an older version, resetting values.";
    case BadFileName: return "Bad file name or directory, please reenter:";
    case PermissionDenied: return "The diskette is write protected.";
    case PathFileAccess:
    case PathNotFound: return "Path not found.";
    // DiskFull, DeviceUnavailable and Unexpected land here, so a full disk during a save ends the
    // program.
    default: return nullptr;
  }
}

void RecoverFileError(Program& p, int code, int location) {
  const char* message = FileErrorMessage(code);
  // NonRecoverableError throws ProgramEnd, so a null message never reaches PrintLine.
  if (!message) NonRecoverableError(p, code, location);
  p.screen.NewLine();
  p.screen.PrintLine(message);
  if (code == file_error::PastEndOfFile) {
    // The mode stays as the file left it (or as it was): only the values go.
    ResetAll(p.Effects);
    // ReadSettingsFile sets this flag and applies the mode only after a read without failure; the
    // throw below skips that, so the reset does both itself.
    p.TablesDirty = 1;
    ResetSpeedPresets(p);
    ApplyPlaybackMode(p);
  }
  throw BackToQuestion{};
}

}  // namespace orbeline
