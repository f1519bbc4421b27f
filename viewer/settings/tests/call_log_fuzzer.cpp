// Any call-log record reads without harm, and what was read writes back and reads again the same.
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

#include "call_log_file.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CallLogRecord read = CallLogRecord::Parse(QByteArrayView(data, static_cast<qsizetype>(size)));
  Check(CallLogRecord::Parse(read.Format()) == read);
  return 0;
}
