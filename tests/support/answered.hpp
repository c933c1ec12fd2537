#pragma once
// The answer to a test's own HTTP request: a request that got none fails the test with the request's
// error (and answers an empty response, status -1), never a crash on a missing response.

#include <gtest/gtest.h>
#include <httplib.h>

namespace testing_support {

inline httplib::Response answered(httplib::Result r) {
  if (!r) {
    ADD_FAILURE() << "the request got no answer: " << httplib::to_string(r.error());
    return {};
  }
  return *r;
}

}  // namespace testing_support
