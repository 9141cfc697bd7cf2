// The console's page, scripts and styles, compiled into brenikctl so that the
// page needs nothing but brenikctl itself.
#pragma once

#include <cstddef>
#include <vector>

namespace brenikctl {

struct ConsoleAsset {
  const char* path;  // as requested: "/app.js"
  const char* type;  // Content-Type, text in UTF-8
  const unsigned char* data;
  size_t size;
};

const std::vector<ConsoleAsset>& ConsoleAssets();

}  // namespace brenikctl
