# The two commands of README.md: `make run` and `make test`. Both install what is missing,
# configure and build first. `make install` installs under /usr/local (PREFIX=... elsewhere,
# DESTDIR=... into a staging folder); `make package` builds the Debian package in the build
# folder.
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build run test bench install package format clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD_DIR)

run: build
	bash scripts/run.sh $(BUILD_DIR)

test: build
	bash scripts/test.sh $(BUILD_DIR)

bench: build
	bash bench/run $(BUILD_DIR)

install: build
	cmake --install $(BUILD_DIR)$(if $(PREFIX), --prefix $(PREFIX))

package: build
	cmake --build $(BUILD_DIR) --target package

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR)
