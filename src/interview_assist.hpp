#pragma once
// Interview coaching session.

#include <atomic>

namespace interview_assist {

inline std::atomic<bool> IS_INTERVIEW_ACTIVE{false};

}  // namespace interview_assist
