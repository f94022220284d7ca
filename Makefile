# The two commands a newcomer types: `make run` and `make test`.
# Both install missing Debian packages first, then build with CMake + Ninja.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DQUORVEL_WERROR=ON
endif
JOBS ?= $(shell nproc)

.PHONY: run test build deps configure bench clean

run: build
	$(BUILD_DIR)/bin/quorvel start

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

deps:
	@bash scripts/install-deps.sh

bench: build
	@for b in $(BUILD_DIR)/bench/*; do echo "== $$b"; "$$b"; done

clean:
	rm -rf $(BUILD_DIR)
