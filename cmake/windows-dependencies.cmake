# The libraries of the Windows build, static, from the prefix that
# scripts/windows-deps fills (see cmake/mingw-w64.cmake). They get the target
# names that the Linux build's find modules give, so that the rest of the build
# is the same on both systems.
if(NOT OSTRELIN_WINDOWS_DEPS)
  message(FATAL_ERROR "Set OSTRELIN_WINDOWS_DEPS to the prefix that scripts/windows-deps prints")
endif()
find_package(PkgConfig REQUIRED)
# The mingw-w64 zlib package has both; the program links the static one.
set(ZLIB_USE_STATIC_LIBS ON)

# An imported target from a pkg-config module's static flags (with the
# libraries that the module's own static libraries need).
function(ostrelin_static_module target module)
  string(MAKE_C_IDENTIFIER "OSTRELIN_PC_${target}" prefix)
  pkg_check_modules(${prefix} REQUIRED ${module})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${${prefix}_STATIC_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${prefix}_STATIC_CFLAGS_OTHER})
  target_link_directories(${target} INTERFACE ${${prefix}_STATIC_LIBRARY_DIRS})
  target_link_libraries(${target} INTERFACE ${${prefix}_STATIC_LIBRARIES})
  foreach(definition IN LISTS ARGN)
    target_compile_definitions(${target} INTERFACE ${definition})
  endforeach()
endfunction()

ostrelin_static_module(OpenSSL::Crypto libcrypto)
ostrelin_static_module(OpenSSL::SSL libssl)
ostrelin_static_module(CURL::libcurl libcurl CURL_STATICLIB)
ostrelin_static_module(PkgConfig::LIBZIP libzip ZIP_STATIC)
ostrelin_static_module(PkgConfig::UTF8PROC libutf8proc UTF8PROC_STATIC)
ostrelin_static_module(PkgConfig::SODIUM libsodium SODIUM_STATIC)

# Header-only, copied into the prefix from the host's packages.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${OSTRELIN_WINDOWS_DEPS}/include)
