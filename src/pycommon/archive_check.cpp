// Zip CRC checks for torch archives (bundles and the checkpoints inside them): torch's own
// reader never compares a member with its CRC-32, so a flipped bit would load silently.
#include "core/archive/zip.hpp"
#include "pycommon/pycommon.hpp"

namespace qpy {

std::optional<std::string> archive_damage(py::handle path) {
  const std::string p = fspath(path);
  py::gil_scoped_release nogil;
  try {
    quorel::archive::ZipReader::open_file(p).verify_crcs();
  } catch (const quorel::archive::ZipError& e) {
    if (e.damaged) return std::string(e.what());
  } catch (const quorel::OsError&) {
    // Unreadable here: the loader that follows reports it in its own words.
  }
  return std::nullopt;
}

void check_checkpoint_archive(py::handle path) {
  if (auto why = archive_damage(path)) raise(PyExc_RuntimeError, fspath(path) + " is a damaged checkpoint: " + *why);
}

}  // namespace qpy
