// The libFuzzer entry of one driver, chosen when the program is built (QUOREL_FUZZ_NAME).
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quorel::fuzz::Body& body = quorel::fuzz::targets().at(QUOREL_FUZZ_NAME);
  body(data, size);
  return 0;
}
