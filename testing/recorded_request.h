// What the fake services of testing/ keep of each request they were sent,
// and an answer a test gives in place of a fake's own.
#pragma once

#include <string>

#include "http/header.h"

namespace httptest {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as received, still escaped
  std::string path;    // its path, decoded
  http::Header header;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  http::Header header;  // Content-Type defaults to JSON
};

}  // namespace httptest
