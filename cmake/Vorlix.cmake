# Build rules shared by every component.

# Headers. No target has the repository root on its include path. Each library hands its
# users a tree of its own under the build directory that holds exactly the headers it
# lists, linked to the sources and spelt from the repository root
# ("platform/kernel/kernel.h"). A target reaches what the libraries it links hand it and
# nothing else: the system's code, which links only the system's side of the platform,
# cannot name a host-side control or the board.
#   vorlix_headers(<target> <PUBLIC|PRIVATE|INTERFACE> <folder> [<header>...])
# <folder> is relative to the repository root; without headers the whole folder is handed.
function(vorlix_headers tgt scope folder)
  set(tree ${CMAKE_BINARY_DIR}/include/${tgt}-${scope})
  # A header taken off a list must not linger from an earlier configure.
  get_property(made GLOBAL PROPERTY VORLIX_HEADER_TREES)
  if(NOT tree IN_LIST made)
    file(REMOVE_RECURSE ${tree})
    set_property(GLOBAL APPEND PROPERTY VORLIX_HEADER_TREES ${tree})
  endif()
  set(paths ${folder})
  if(ARGN)
    list(TRANSFORM ARGN PREPEND ${folder}/ OUTPUT_VARIABLE paths)
  endif()
  foreach(path IN LISTS paths)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${path})
      message(FATAL_ERROR "${tgt}: no header or folder ${path}")
    endif()
    get_filename_component(parent ${tree}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${tree}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${tgt} ${scope} ${tree})
endfunction()

set(VORLIX_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(VORLIX_WERROR)
  list(APPEND VORLIX_WARNINGS -Werror)
endif()

if(VORLIX_SANITIZE OR VORLIX_FUZZ)
  # The system is built without run-time type information, which the vptr check needs.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's check of indirect calls' function types needs that information too.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
if(VORLIX_SANITIZE)
  # A Debug build of the sanitizer tree optimises its libraries lightly (-O1, frame pointers
  # kept, as is usual under AddressSanitizer): unoptimised, the simulated machine's and the
  # applications' templates make the end-to-end tests run fifteen times slower than natively.
  # The test programs (tests/CMakeLists.txt) and the image library's deinterlacer and resize
  # levels stay unoptimised (vorlix_unoptimised_under_sanitizers): their objects take several
  # times longer to build at -O1, for little of the tests' time.
  set(VORLIX_SANITIZER_OPTIMISATION $<$<CONFIG:Debug>:-O1>)
  add_compile_options(${VORLIX_SANITIZER_OPTIMISATION})
endif()
#   vorlix_unoptimised_under_sanitizers(SOURCE...): these sources at -O0 in the sanitizer tree.
function(vorlix_unoptimised_under_sanitizers)
  if(VORLIX_SANITIZE)
    # Appended: an image level's source carries its instruction-set flags there already.
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<CONFIG:Debug>:-O0>)
  endif()
endfunction()
if(VORLIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # The code the fuzz targets drive is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main. The test programs' own code is left out (tests/CMakeLists.txt), so a
  # tree with the tests and the fuzz targets builds the libraries once for both.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# Code no fuzz target runs (the test programs, the applications) is built without the
# fuzzers' coverage instrumentation, whose call on every comparison only slows the tests
# in a tree that holds both; in the sanitizer tree the test programs also stay unoptimised.
#   vorlix_directory_not_fuzzed([UNOPTIMISED]) in the folder's CMakeLists.txt.
function(vorlix_directory_not_fuzzed)
  get_directory_property(opts COMPILE_OPTIONS)
  list(REMOVE_ITEM opts -fsanitize=fuzzer-no-link)
  if(ARGV0 STREQUAL "UNOPTIMISED")
    list(REMOVE_ITEM opts "${VORLIX_SANITIZER_OPTIMISATION}")
  endif()
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${opts}")
endfunction()
# A file reader in such a folder that a fuzz target runs gets the instrumentation back.
#   vorlix_fuzzed_sources(SOURCE...), in the folder that builds them.
function(vorlix_fuzzed_sources)
  if(VORLIX_FUZZ)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
    # clang refuses a precompiled header built without the instrumentation.
    set_property(SOURCE ${ARGN} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()
if(VORLIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Host code: the platform layers, applications, tests and benchmarks.
function(vorlix_host_target tgt)
  # gcc 12 reports std::string concatenation at -O3 as an overlapping copy (a known false
  # positive in the standard library's headers), so -Wrestrict cannot stay an error there.
  target_compile_options(${tgt} PRIVATE ${VORLIX_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()

# The system's own code is built like kernel code: no exceptions, no run-time type
# information, and no allocation from the C++ or C run-time (checked on the objects).
function(vorlix_system_target tgt)
  target_compile_options(${tgt} PRIVATE ${VORLIX_WARNINGS} -fno-exceptions -fno-rtti
                         -fno-threadsafe-statics)
  set_property(GLOBAL APPEND PROPERTY VORLIX_SYSTEM_TARGETS ${tgt})
endfunction()

# Headers most of a library's files include, precompiled once for the library when
# VORLIX_PCH is on (the scripts' trees, which have no compiler cache). In the libraries
# named, parsing what their files include was two thirds of an object's build: most of the
# driver's files read the device object's header and all it brings, the platform layers'
# the standard library's thread, map and string headers. A file still includes
# what it uses; a tree without VORLIX_PCH is where a missing include shows.
#   vorlix_precompiled_headers(<target> <header>...), each header as <path>.
function(vorlix_precompiled_headers tgt)
  if(VORLIX_PCH)
    target_precompile_headers(${tgt} PRIVATE ${ARGN})
  endif()
endfunction()

# Processor levels of the image library. Each level of a routine lives in its own
# translation unit named *_level<k>.cpp and is compiled with that level's instruction
# set only; the baseline is x86-64 (SSE2). Never -march=native.
set(VORLIX_LEVEL_FLAGS_0 "")
set(VORLIX_LEVEL_FLAGS_1 "-msse3")
set(VORLIX_LEVEL_FLAGS_2 "-mssse3")
set(VORLIX_LEVEL_FLAGS_3 "-msse4.1")
set(VORLIX_LEVEL_FLAGS_4 "-mavx")

function(vorlix_image_levels tgt)
  get_target_property(srcs ${tgt} SOURCES)
  foreach(src IN LISTS srcs)
    if(src MATCHES "_level([0-4])\\.cpp$")
      set(flags ${VORLIX_LEVEL_FLAGS_${CMAKE_MATCH_1}})
      if(flags)
        set_source_files_properties(${src} TARGET_DIRECTORY ${tgt} PROPERTIES COMPILE_OPTIONS "${flags}")
      endif()
    endif()
  endforeach()
endfunction()
