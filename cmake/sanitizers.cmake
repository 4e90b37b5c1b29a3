# The sanitizer runtimes' settings, kept here only. They apply to builds made with sanitizers (the
# asan and fuzz presets): every report is fatal and fails its test, and the checks the runtimes
# leave off by default (use of stack memory after return, strict string arguments,
# initialisation order) are on.
#
# ctest reads them from the file written below before it starts any test, so every test runs with
# them and a test's own ENVIRONMENT need not repeat them (naming one of these variables there
# would replace the whole set). The hostile-host programs carry the same settings as their
# defaults, so a run by hand has them too, and the stress run checks that all of them are in
# effect.
set(QUILLMOOR_ASAN_OPTIONS "detect_leaks=1:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1")
set(QUILLMOOR_UBSAN_OPTIONS "halt_on_error=1:abort_on_error=1:print_stacktrace=1")
# Leak reports that are not the project's (the file says which).
set(QUILLMOOR_LSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/stress/lsan.supp:print_suppressions=0")

if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(QUILLMOOR_SANITIZED ON)
  set(environment ${CMAKE_BINARY_DIR}/sanitizer_environment.cmake)
  file(CONFIGURE OUTPUT ${environment} CONTENT [[
# Written by cmake/sanitizers.cmake: the sanitizer settings of every test of this build.
set(ENV{ASAN_OPTIONS} "@QUILLMOOR_ASAN_OPTIONS@")
set(ENV{UBSAN_OPTIONS} "@QUILLMOOR_UBSAN_OPTIONS@")
set(ENV{LSAN_OPTIONS} "@QUILLMOOR_LSAN_OPTIONS@")
]] @ONLY)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${environment})
else()
  set(QUILLMOOR_SANITIZED OFF)
endif()
