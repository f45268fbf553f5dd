#!/bin/bash
# install-and-build-example.sh BUILD_DIR EXAMPLE_DIR CC
# Installs BUILD_DIR into a temporary prefix, checks the layout, builds the
# example of EXAMPLE_DIR against that prefix alone (the compiler, the C
# standard and `pkg-config --cflags --libs qor`) and runs it against the
# installed qor_server, which must find its plug-ins there.
set -euo pipefail
build="$1"
example="$2"
cc="$3"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > "$prefix/install.log"
for file in include/qor/ApiClientExports.h include/qor/RemoteClientExports.h include/qor/RecordKeys.h \
            include/qor/IStorageApi.h bin/qor_server bin/qor_lock_server bin/plugins/qor_plugin_filesystem.so \
            lib/libqor_api_client.so lib/libqor_remote_client.so lib/libqor_local_server.so \
            lib/pkgconfig/qor.pc lib/cmake/Qor/QorConfig.cmake; do
  if [ ! -e "$prefix/$file" ]; then echo "not installed: $file" >&2; exit 1; fi
done
# Versioned names: the development link points at the SONAME's file.
soname="$(readelf -d "$prefix/lib/libqor_api_client.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')"
[ "$soname" = "libqor_api_client.so.1" ] || { echo "SONAME is '$soname'" >&2; exit 1; }
[ -e "$prefix/lib/$soname" ]
# Nothing of the tree is left on the include path.
if ls "$prefix/include/qor" | grep -q tests; then echo "test files installed" >&2; exit 1; fi

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror "$example/file_backup.c" $(pkg-config --cflags --libs qor) -o "$prefix/file_backup"
"$example/run-example.sh" "$prefix/bin/qor_server" "$prefix/file_backup"
