// Each case must fail to compile: log formats are literals and arguments are scalars.
#include <string>

#include "common/logger.h"

void caller(const std::string& text) {
#if defined(CASE_NONLITERAL_FORMAT)
    yovapp::Logger::log(yovapp::level::info, text.c_str());
#elif defined(CASE_STRING_ARGUMENT)
    yovapp::Logger::log(yovapp::level::info, "%s", text);
#else
    yovapp::Logger::log(yovapp::level::info, "%s", text.c_str());  // the control: compiles
#endif
}
