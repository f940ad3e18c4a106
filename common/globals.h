// Process-wide objects of the common library; each process has its own.
#pragma once

#include <atomic>

#include "common/board_config.h"
#include "common/parameters.h"

namespace yovapp {

struct Globals {
    static Parameters m_parameters;
    static ParametersConstants m_parameters_constants;
    static BoardConfig m_board_config;       // filled by Parameters::init
    static ServicesConfig m_services;        // filled by Parameters::init
    static std::atomic<bool> m_threads_started;  // the run flag
};

}  // namespace yovapp
