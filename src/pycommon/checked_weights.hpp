// A network described by a file is built only as large as the file's own weights: sized on
// torch's meta device first, held against the stored tensors, and only then made real from them.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace qpy {

namespace py = pybind11;

// `build` is called with no arguments under a mode that works as `with torch.device("meta")`
// (random initialisation and constant fills of meta tensors skipped; with `data_on_cpu`, tensors
// made by torch.tensor from data are made on the CPU; a forward pass on meta tensors works out
// shapes only, its costliest operations in C++) and must return an nn.Module; nothing it
// creates takes memory. Its parameters and persistent buffers (names,
// shapes and dtype kinds, in state_dict order) are compared with `state_dict`; the first
// difference raises RuntimeError "refusing to load <what> <repr(path)>: ..." naming the tensor
// (missing, unexpected, not a tensor, other shape, other kind of dtype, fewer stored values than
// its shape holds); an ordinary error `build` raises becomes the same refusal, "the network it
// describes cannot be built (...)", unless it is a refusal itself. Only then is the module
// materialised from those tensors (as load_state_dict(strict=True, assign=True) does, each cast to the
// dtype the network declares, as a copying load would), the tensors left on meta (non-persistent
// buffers and plain tensor attributes, which no file stores) taken from a second build on the
// CPU, now known to be no larger than the stored weights, and the module moved to `device`
// (None: left on the CPU). Returns the module (in whatever train/eval mode `build` left it).
// Import the libraries `build` uses before calling: a module first imported inside the meta
// block keeps the tensors it makes at import time on meta.
py::object build_from_weights(py::object build, py::object state_dict, py::handle path, const std::string& what,
                              py::object device = py::none(), bool data_on_cpu = false);

// The plain data of the torch checkpoint at `path` (torch.load with weights_only, onto
// `map_location`), read only after its structure and members' CRC-32s are checked: a regular
// file, a zip whose members all sit in one folder holding data.pkl (at most 16 MB: the tensors'
// bytes are stored apart from it) and a version record, no name twice. Whatever keeps torch from reading it raises RuntimeError
// "refusing to load <what> <repr(path)>: ..." in words (a damaged member: the message of
// check_checkpoint_archive); a missing or unreadable file raises Python's own OSError.
py::object load_plain_checkpoint(py::handle path, const std::string& what, py::object map_location = py::str("cpu"));

}  // namespace qpy
