#!/usr/bin/env bash
# Builds bridge_client.exe and platform_simulator.exe for Windows x86-64 with Debian's mingw-w64
# g++, and with `test` also the test programs, then runs the tests under wine.
#
#   scripts/windows-build.sh          the two programs, in build/windows
#   scripts/windows-build.sh test     the same, every test program, and the test run under wine
#
# The C and C++ libraries the program links (OpenSSL, nghttp2, libcurl, fmt, googletest) are
# built from Debian's own source packages, at the versions the Linux build uses, into a cache
# outside the tree keyed by those versions: the first run takes about ten minutes on two cores,
# later runs reuse it. Boost comes as the build machine's headers, its two compiled parts
# built from them. BRIDGE_WINDOWS_CACHE moves the cache (default
# ${XDG_CACHE_HOME:-~/.cache}/bridge_client/windows); JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-build}
case "$mode" in
  build | test) ;;
  *)
    echo "usage: $0 [test]" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32

note() { printf '==> %s\n' "$*" >&2; }
elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
started=$SECONDS

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# --- Build machine: the Linux packages, the cross compiler, wine, and Debian's source index.
bash scripts/setup.sh

windows_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 dpkg-dev make perl)
missing=()
for p in "${windows_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sources=/etc/apt/sources.list.d/debian.sources
refresh=0
# apt-get source needs the deb-src half of the Debian archive in the package lists.
if [ -f "$sources" ] && grep -qx 'Types: deb' "$sources"; then
  "${sudo_cmd[@]}" sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources"
  refresh=1
fi
if ((refresh)) || ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -q >/dev/null
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# --- Versions: each library's source package at the version the Linux build links.
# The installed -dev package names its source version. When the archive no longer offers that
# one (an older security update) or lists a version whose files it does not serve, the version a
# fresh set-up would install comes next, then the newest other one the archive serves.
cache_root=${BRIDGE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bridge_client/windows}
sources_dir=$cache_root/sources
resolve() { # source-package dev-package
  local src=$1 dev=$2 installed candidate offered v dir
  installed=$(dpkg-query -W -f='${source:Version}' "$dev")
  candidate=$(apt-cache policy "$dev" | sed -n 's/^ *Candidate: //p')
  offered=$(apt-cache showsrc "$src" 2>/dev/null | sed -n 's/^Version: //p' | sort -rVu)
  local tried=" "
  for v in "$installed" "$candidate" $offered; do
    grep -Fx -- "$v" <<<"$offered" >/dev/null || continue
    [[ $tried == *" $v "* ]] && continue
    tried+="$v "
    dir=$sources_dir/${src}_$v
    if [ ! -f "$dir/.complete" ]; then
      rm -rf "$dir"
      mkdir -p "$dir"
      if ! (cd "$dir" && apt-get source -q --download-only "$src=$v" >download.log 2>&1); then
        note "$src $v: the archive does not serve its files"
        rm -rf "$dir"
        continue
      fi
      touch "$dir/.complete"
    fi
    [ "$v" = "$installed" ] || note "$src: building $v (the Linux build has $installed)"
    echo "$v"
    return 0
  done
  echo "no source package of $src can be fetched" >&2
  return 1
}
declare -A version
for pair in openssl:libssl-dev nghttp2:libnghttp2-dev curl:libcurl4-openssl-dev fmtlib:libfmt-dev \
  googletest:libgtest-dev; do
  version[${pair%%:*}]=$(resolve "${pair%%:*}" "${pair#*:}")
done
boost_version=$(dpkg-query -W -f='${Version}' libboost1.81-dev)
compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
runtime_version=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)

# Bump when the way the libraries are built changes, so old caches are not reused.
recipe=1
key_text="recipe $recipe; compiler $compiler_version; runtime $runtime_version; boost $boost_version"
for name in openssl nghttp2 curl fmtlib googletest; do key_text+="; $name ${version[$name]}"; done
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
cache=$cache_root/$key
prefix=$cache/prefix
mkdir -p "$cache/stamps" "$cache/src" "$cache/build" "$prefix"
printf '%s\n' "$key_text" | tr ';' '\n' | sed 's/^ //' >"$cache/versions.txt"
export BRIDGE_WINDOWS_PREFIX=$prefix

toolchain=$root/cmake/mingw-w64-x86_64.cmake
cross_cmake=(cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBRIDGE_WINDOWS_PREFIX="$prefix"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -Wno-dev)

# Unpacks a source package with Debian's patches applied; prints the source folder.
fetch() { # name
  local name=$1 dir dsc
  dir=$cache/src/$name
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    dsc=$(echo "$sources_dir/${name}_${version[$name]}"/*.dsc)
    dpkg-source --no-check -x "$dsc" "$dir/source" >&2
    touch "$dir/.unpacked"
  fi
  echo "$dir/source"
}

# Runs one library's build once per cache; its log stays in the cache for a failed run.
build_once() { # name function
  local name=$1 step=$2 log t0=$SECONDS
  [ -f "$cache/stamps/$name" ] && return 0
  log=$cache/build/$name.log
  note "building $name for Windows (log: $log)"
  # In the background the step keeps set -e, which an `if` around it would switch off.
  (
    set -e
    "$step"
  ) >"$log" 2>&1 &
  if ! wait $!; then
    tail -30 "$log" >&2
    echo "building $name failed; the whole log is $log" >&2
    return 1
  fi
  touch "$cache/stamps/$name"
  note "$name built in $(elapsed $((SECONDS - t0)))"
}

build_openssl() {
  local src
  src=$(fetch openssl)
  cd "$src"
  # CC is prefixed by the cross prefix: the posix-thread gcc, as for everything else. The
  # configuration folder compiled in is a path of this machine, which on a user's Windows
  # machine anyone may be able to create: no configuration file is read from it on its own.
  ./Configure mingw64 no-shared no-tests no-autoload-config --cross-compile-prefix=$triple- CC=gcc-posix \
    --prefix="$prefix" --libdir=lib
  make -j"$jobs" build_libs
  make install_dev
}

build_nghttp2() {
  local src
  src=$(fetch nghttp2)
  # With clock_gettime found, 1.52 calls a time function that only exists where it is not.
  "${cross_cmake[@]}" -S "$src" -B "$cache/build/nghttp2" -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DHAVE_CLOCK_GETTIME=OFF
  cmake --build "$cache/build/nghttp2" -j"$jobs"
  cmake --install "$cache/build/nghttp2"
}

build_curl() {
  local src
  src=$(fetch curl)
  # HTTP(S) only, OpenSSL as the TLS library, SSPI for a company proxy's NTLM and Negotiate (as
  # the logged-in user), no CA bundle: the program hands libcurl the trusted roots itself.
  "${cross_cmake[@]}" -S "$src" -B "$cache/build/curl" -DBUILD_CURL_EXE=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_WIN32_IDN=OFF \
    -DENABLE_MANUAL=OFF -DCURL_WINDOWS_SSPI=ON -DCURL_USE_SCHANNEL=OFF
  cmake --build "$cache/build/curl" -j"$jobs"
  cmake --install "$cache/build/curl"
}

build_fmtlib() {
  local src
  src=$(fetch fmtlib)
  "${cross_cmake[@]}" -S "$src" -B "$cache/build/fmtlib" -DFMT_TEST=OFF -DFMT_DOC=OFF
  cmake --build "$cache/build/fmtlib" -j"$jobs"
  cmake --install "$cache/build/fmtlib"
}

build_googletest() {
  local src
  src=$(fetch googletest)
  "${cross_cmake[@]}" -S "$src" -B "$cache/build/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$cache/build/googletest" -j"$jobs"
  cmake --install "$cache/build/googletest"
}

# Boost is header-only apart from JSON and URL, whose sources ship as headers too: the build
# machine's Boost headers (a folder holding nothing else, so no other Linux header is seen) and
# those two compiled with the cross compiler, behind a package file for find_package(Boost).
build_boost() {
  local inc=$prefix/boost/include lib=$prefix/lib part
  mkdir -p "$inc" "$lib" "$prefix/lib/cmake/Boost-1.81.0" "$cache/build/boost"
  ln -sfn /usr/include/boost "$inc/boost"
  for part in json url; do
    printf '#include <boost/%s/src.hpp>\n' "$part" >"$cache/build/boost/$part.cpp"
    $triple-g++-posix -std=c++20 -O2 -DNDEBUG -D_WIN32_WINNT=0x0A00 -Wa,-mbig-obj -isystem "$inc" \
      -c "$cache/build/boost/$part.cpp" -o "$cache/build/boost/$part.o"
    rm -f "$lib/libboost_$part.a"
    $triple-ar rcs "$lib/libboost_$part.a" "$cache/build/boost/$part.o"
  done
  cat >"$prefix/lib/cmake/Boost-1.81.0/BoostConfigVersion.cmake" <<'EOF'
set(PACKAGE_VERSION 1.81.0)
if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  set(PACKAGE_VERSION_EXACT TRUE)
elseif(PACKAGE_FIND_VERSION VERSION_LESS PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
  cat >"$prefix/lib/cmake/Boost-1.81.0/BoostConfig.cmake" <<'EOF'
# Boost 1.81 headers with JSON and URL compiled for Windows (scripts/windows-build.sh).
get_filename_component(_boost_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(Boost_VERSION 1.81.0)
set(Boost_INCLUDE_DIRS "${_boost_prefix}/boost/include")
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${Boost_INCLUDE_DIRS}")
  add_library(Boost::boost ALIAS Boost::headers)
  foreach(_part json url)
    add_library(Boost::${_part} STATIC IMPORTED)
    set_target_properties(Boost::${_part} PROPERTIES
      IMPORTED_LOCATION "${_boost_prefix}/lib/libboost_${_part}.a"
      INTERFACE_LINK_LIBRARIES Boost::headers)
  endforeach()
endif()
foreach(_part IN LISTS Boost_FIND_COMPONENTS)
  if(_part STREQUAL "json" OR _part STREQUAL "url" OR _part STREQUAL "headers")
    set(Boost_${_part}_FOUND TRUE)
  else()
    set(Boost_${_part}_FOUND FALSE)
    set(Boost_FOUND FALSE)
    set(Boost_NOT_FOUND_MESSAGE "only json and url are built for Windows, not ${_part}")
  endif()
endforeach()
unset(_boost_prefix)
EOF
}

deps_started=$SECONDS
# OpenSSL is the longest and only curl needs it: the others build beside it.
# curl's stamp names its options: a cache built before SSPI rebuilds curl alone.
build_once openssl build_openssl && build_once curl-sspi build_curl &
openssl_curl=$!
build_once nghttp2 build_nghttp2
build_once fmtlib build_fmtlib
build_once googletest build_googletest
build_once boost build_boost
wait "$openssl_curl"
note "Windows libraries ready in $(elapsed $((SECONDS - deps_started))): $prefix"

# --- wine, for the test run and for listing the tests of each test program as it is built.
if [ "$mode" = test ]; then
  wine=/usr/lib/wine/wine64
  export WINEPREFIX=${WINEPREFIX:-$cache_root/wineprefix}
  export WINEDEBUG=-all
  # Every wine start is bounded: a wine program that hangs must not hang the run.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    note "creating the wine prefix $WINEPREFIX"
    timeout -k 10 300 "$wine" wineboot -i >/dev/null 2>&1 </dev/null || true
  fi
  # wine's helper processes inherit the pipes of the first program started and hold them open;
  # with a server and one program started beforehand, ctest does not wait on each test for them.
  # (it fails when a server of this prefix is running already, which serves as well)
  timeout -k 10 60 /usr/lib/wine/wineserver -p || true
  timeout -k 10 120 "$wine" cmd /c exit >/dev/null 2>&1 </dev/null || true
  # Ends whatever wine program is still running in this prefix, with its server.
  trap 'timeout -k 5 30 /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
fi

# --- The project.
cmake --preset windows -DBRIDGE_WERROR=ON -DBRIDGE_WINDOWS_PREFIX="$prefix" \
  -DBRIDGE_TESTS="$([ "$mode" = test ] && echo ON || echo OFF)" >/dev/null
if [ "$mode" = test ]; then
  cmake --build --preset windows
else
  cmake --build --preset windows --target bridge_client bridge_client_service platform_simulator
fi
exe=build/windows/cmd/client/bridge_client.exe

# Every DLL the program needs must come with Windows itself.
system_dlls='^(advapi32|bcrypt|crypt32|iphlpapi|kernel32|msvcrt|mswsock|secur32|shell32|user32|winhttp|ws2_32|gdi32|ole32)\.dll$'
for program in "$exe" build/windows/cmd/client/bridge_client_service.exe build/windows/tools/platform_simulator.exe; do
  imports=$($triple-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p')
  foreign=$(printf '%s\n' "$imports" | grep -viE "$system_dlls" || true)
  if [ -n "$foreign" ]; then
    echo "$program imports DLLs that Windows does not ship: $foreign" >&2
    exit 1
  fi
done
note "built $exe ($(du -h "$exe" | cut -f1)), bridge_client_service.exe and platform_simulator.exe in $(elapsed $((SECONDS - started)))"

[ "$mode" = test ] || exit 0

tests_started=$SECONDS
# Each test is bounded by the preset's timeout; a test program that skips says why in the log.
failed=()
if ctest --preset windows -j"$jobs"; then
  note "unit tests under wine passed in $(elapsed $((SECONDS - tests_started)))"
else
  # ctest lists them in its summary; the run's last lines name them again.
  while IFS= read -r name; do
    failed+=("unit test under wine: ${name#*:}")
  done < <(cat build/windows/Testing/Temporary/LastTestsFailed.log 2>/dev/null || echo "0:(ctest failed; see above)")
fi

# The whole-program tests are the Linux build's: a Linux harness (fake API, loopback bridge
# server, simulator) drives the .exe under wine as a user's shell would, through
# BRIDGE_CLIENT_UNDER_TEST. CI has built them already with the sanitizer preset.
e2e_preset=${E2E_PRESET:-debug}
e2e_started=$SECONDS
cmake --preset "$e2e_preset" -DBRIDGE_WERROR=ON >/dev/null
e2e_tests=(e2e_cli_test e2e_startup_test e2e_program_test e2e_proxy_test e2e_simulator_test e2e_service_test)
cmake --build --preset "$e2e_preset" --target "${e2e_tests[@]}"
export BRIDGE_CLIENT_UNDER_TEST=$root/$exe
logs=build/windows/e2e-logs
mkdir -p "$logs"
for t in "${e2e_tests[@]}"; do
  t0=$SECONDS
  # Each test inside bounds its own waits; this bounds a program that hangs anyway.
  if ! timeout -k 30 "${E2E_TIMEOUT:-900}" "build/$e2e_preset/tests/e2e/$t" >"$logs/$t.log" 2>&1 </dev/null; then
    tail -80 "$logs/$t.log" >&2
    echo "$t against bridge_client.exe failed or timed out; the whole log is $logs/$t.log" >&2
    names=$(sed -n 's/^\[  FAILED  \] \(.*\) ([0-9]* ms)$/\1/p' "$logs/$t.log")
    if [ -n "$names" ]; then
      while IFS= read -r name; do failed+=("$t: $name"); done <<<"$names"
    else
      failed+=("$t (timed out or crashed; no test reported a failure)")
    fi
    continue
  fi
  # The skipped tests and why: under wine, some of what a user does cannot be played.
  grep -A1 ': Skipped$' "$logs/$t.log" | grep -v -e '^--$' -e ': Skipped$' | sed "s/^/    $t skipped: /" >&2 || true
  note "$t: $(grep -E '^\[  PASSED  \]' "$logs/$t.log" | sed 's/^\[  PASSED  \] //') ($(grep -cE '^\[  SKIPPED \] .* \([0-9]+ ms\)$' "$logs/$t.log") skipped) in $(elapsed $((SECONDS - t0)))"
done
note "whole-program tests against bridge_client.exe ran in $(elapsed $((SECONDS - e2e_started)))"
note "total $(elapsed $((SECONDS - started)))"
if ((${#failed[@]})); then
  echo "failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
