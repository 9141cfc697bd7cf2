#include <gtest/gtest.h>

#ifdef _WIN32
#include <objbase.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef _WIN32
  // Apartment-threaded classes: the suite's thread is their apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
#endif
  const int rc = RUN_ALL_TESTS();
#ifdef _WIN32
  CoUninitialize();
#endif
  return rc;
}
