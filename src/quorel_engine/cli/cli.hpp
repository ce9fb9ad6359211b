// The subcommand handlers of the `quorel` command (commands.cpp), called by its dispatcher
// (cli.cpp) with the parsed arguments. Each returns the exit status; refusals raise SystemExit.
#pragma once

#include "pycommon/pycommon.hpp"

namespace quorel_cli {

namespace py = pybind11;

// Ends the command with `message` on the error stream and status 1.
[[noreturn]] void refuse(const std::string& message);

int run_train(py::object args, py::object tasks);
int run_predict(py::object args);
int run_keys_generate(py::object args);
int run_sign(py::object args);
int run_verify(py::object args);

}  // namespace quorel_cli
