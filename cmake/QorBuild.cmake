# Project-wide compiler settings: warnings as errors, optional sanitizers,
# hardening flags and detection of libFuzzer support.

option(QOR_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# Warnings are errors for developers and CI; a package build turns this off,
# since a newer compiler's new warning must not break a distribution build.
option(QOR_WERROR "Treat compiler warnings as errors" ON)

add_compile_options(-Wall -Wextra -Wshadow -Wformat=2 -Wno-format-nonliteral)
if(QOR_WERROR)
  add_compile_options(-Werror)
endif()
# The option table is indexed by option letter (inputBuffers['p']); clang
# warns even for character constants, gcc only for variables, which it keeps
# checking.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wno-char-subscripts)
endif()
# gcc on 32-bit ARM notes each use of a type whose passing changed in GCC
# 7.1: that only matters when linking code built by a compiler older than
# that, which nothing here does.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-psabi)
endif()

if(QOR_SANITIZE)
  set(QOR_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${QOR_SAN_FLAGS})
  add_link_options(${QOR_SAN_FLAGS})
endif()

# Hardening, in every configuration, as Debian builds its packages
# (dpkg-buildflags with hardening=+all): a strong stack protector, stack
# clash and control-flow protection, fortified libc calls, position
# independent executables and a read-only, eagerly bound relocation table.
#
# _FORTIFY_SOURCE needs optimisation (glibc warns without it, and warnings
# are errors), so a Debug build optimises with -Og, which keeps it easy to
# debug, and a build without a type gets RelWithDebInfo. Sanitizer builds
# leave _FORTIFY_SOURCE out: the fortified __*_chk calls would bypass the
# sanitizer's own, stricter checks of the same calls.
get_property(qor_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT qor_multi_config AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
add_compile_options(-fstack-protector-strong $<$<CONFIG:Debug>:-Og>)
# Stack clash protection and control-flow protection depend on the
# architecture and the compiler (clang 14 has stack clash protection on x86
# only). Control-flow protection is CET (indirect branch tracking and shadow
# stack) on x86, BTI and return address signing on arm64; 32-bit ARM has
# none. Each flag is used only where the compiler takes it, and
# QOR_CONTROL_FLOW says which kind the build has, for the check of the
# built files.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
set(QOR_CONTROL_FLOW none)
foreach(flag_and_kind "-fstack-clash-protection:-" "-fcf-protection=full:cet"
                      "-mbranch-protection=standard:bti")
  string(REPLACE ":" ";" flag_and_kind "${flag_and_kind}")
  list(GET flag_and_kind 0 flag)
  list(GET flag_and_kind 1 kind)
  string(MAKE_C_IDENTIFIER "QOR_HAVE${flag}" have)
  # A flag the compiler only warns about (clang: "argument unused during
  # compilation") does nothing: the build's -Werror would refuse it.
  set(CMAKE_REQUIRED_FLAGS -Werror)
  check_c_compiler_flag(${flag} ${have}_C)
  check_cxx_compiler_flag(${flag} ${have}_CXX)
  unset(CMAKE_REQUIRED_FLAGS)
  if(${have}_C AND ${have}_CXX)
    add_compile_options(${flag})
    if(NOT kind STREQUAL "-")
      set(QOR_CONTROL_FLOW ${kind})
    endif()
  endif()
endforeach()

# Files beyond 2 GiB and 64-bit file offsets on 32-bit targets too (armhf's
# off_t is 4 bytes by default): kernel images and storages are read with
# stat, pread and mmap, and folders with readdir, which otherwise fail with
# EOVERFLOW there. No installed header uses off_t, so the library's ABI is
# the same either way. time_t is left as the system has it: OpenSSL and EFL
# take time_t in their interfaces and are built with the distribution's
# choice (32 bits on Debian 12's armhf), which our code must match.
add_compile_definitions(_FILE_OFFSET_BITS=64)
set(QOR_FORTIFY ON)
if(QOR_SANITIZE)
  set(QOR_FORTIFY OFF)
endif()
if(QOR_FORTIFY)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_link_options(-Wl,-z,relro -Wl,-z,now)

# Fuzz targets need clang's libFuzzer; they are built only in sanitizer builds
# made with clang.
include(CheckCXXSourceCompiles)
set(QOR_FUZZ OFF)
if(QOR_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  check_cxx_source_compiles(
    "#include <cstdint>
     #include <cstddef>
     extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
    QOR_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  if(QOR_HAVE_LIBFUZZER)
    set(QOR_FUZZ ON)
  endif()
endif()
# The sanitizer configuration exists to run the fuzz targets too: without
# libFuzzer it would build and pass with every one of them silently left
# out, so that is a configure error there.
option(QOR_ALLOW_NO_FUZZ "Allow a sanitizer build without the fuzz targets" OFF)
if(QOR_SANITIZE AND NOT QOR_FUZZ AND NOT QOR_ALLOW_NO_FUZZ)
  message(FATAL_ERROR
    "QOR_SANITIZE is on but libFuzzer (clang's -fsanitize=fuzzer) is not available, "
    "so no fuzz target would be built. Build with clang and its runtime "
    "(scripts/install-deps), or set QOR_ALLOW_NO_FUZZ=ON to build without them.")
endif()

# Seconds each fuzz target runs as a test.
set(QOR_FUZZ_SECONDS 60 CACHE STRING "Seconds each fuzz target runs under ctest")

# qor_add_fuzzer(NAME SOURCES src... [COMPILE_IN lib...] [LIBS lib...] [CORPUS dir])
# Builds a libFuzzer target and registers a bounded ctest run of it.
# COMPILE_IN names libraries of this project whose sources are compiled into
# the target itself, so that the code under test carries libFuzzer's
# coverage instrumentation (a prebuilt library has none, and the search
# would be blind); their include folders and their own dependencies come
# along.
function(qor_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;COMPILE_IN;LIBS" ${ARGN})
  set(sources ${F_SOURCES})
  set(link_deps "")
  foreach(lib ${F_COMPILE_IN})
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    get_target_property(lib_sources ${lib} SOURCES)
    foreach(src ${lib_sources})
      if(NOT IS_ABSOLUTE ${src})
        set(src ${lib_dir}/${src})
      endif()
      list(APPEND sources ${src})
    endforeach()
    get_target_property(lib_deps ${lib} LINK_LIBRARIES)
    if(lib_deps)
      list(APPEND link_deps ${lib_deps})
    endif()
  endforeach()
  if(F_COMPILE_IN)
    list(REMOVE_ITEM link_deps ${F_COMPILE_IN})
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  foreach(lib ${F_COMPILE_IN})
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
  endforeach()
  target_link_libraries(${name} PRIVATE ${F_LIBS} ${link_deps})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${work})
  set(dirs ${work})
  if(F_CORPUS)
    list(APPEND dirs ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${QOR_FUZZ_SECONDS} -rss_limit_mb=2048
                   -timeout=10 -print_final_stats=1 ${dirs})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt, in name
# order: each is one group of tests, fuzz targets or benchmarks.
function(qor_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

include(KovraInstall)
include(QorHeaders)

# qor_program_version(TARGET): the program's --version prints the release of
# this tree (QOR_VERSION).
function(qor_program_version target)
  target_compile_definitions(${target} PRIVATE QOR_VERSION="${PROJECT_VERSION}")
endfunction()
