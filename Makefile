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

# Sanitizer builds of the document store and its tests: AddressSanitizer with
# UBSan (`make sanitize`, in build-asan) and ThreadSanitizer (`make
# sanitize-thread`, in build-tsan). Any report fails the run.
SANITIZE_TARGETS = docstore_data_test docstore_db_test docstore_tool
.PHONY: sanitize sanitize-thread

sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS) --target $(SANITIZE_TARGETS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan/tests/docstore --output-on-failure -j $(JOBS)

sanitize-thread: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target $(SANITIZE_TARGETS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan/tests/docstore --output-on-failure -j $(JOBS)
