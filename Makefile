# The two commands a newcomer types: `make run` and `make test`.
# Both install missing Debian packages first, then build with CMake + Ninja.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
CMAKE_FLAGS ?=
ifeq ($(CI),true)
  CMAKE_FLAGS += -DQUORVEL_WERROR=ON
endif
JOBS ?= $(shell nproc)
# ON builds the AFL++ fuzz targets too (build/fuzz-afl): `make fuzz` sets it.
FUZZ ?= OFF

.PHONY: run test build deps configure bench clean format format-check package

run: build
	$(BUILD_DIR)/bin/quorvel start

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUORVEL_FUZZ=$(FUZZ) $(CMAKE_FLAGS)

deps:
	@bash scripts/install-deps.sh

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/bench/*; do echo "== $$b"; "$$b"; done

clean:
	rm -rf $(BUILD_DIR)

# The Debian package of the binaries, man page, examples and licence:
# $(BUILD_DIR)/packages/quorvel_<version>_<arch>.deb.
package: build
	cd $(BUILD_DIR) && cpack -G DEB -B $(abspath $(BUILD_DIR))/packages

# Formatting with clang-format 14 and the root .clang-format, over every C++
# source git knows of (scripts/format.sh lists them): `make format` rewrites
# them, `make format-check` changes nothing and fails listing the files that
# are not formatted.
format:
	@bash scripts/format.sh

format-check:
	@bash scripts/format.sh --check

# Sanitizer builds, each in a build directory of its own. Any sanitizer report
# fails the run: scripts/sanitized.sh has the runtimes write their reports to
# files under the build directory's sanitizer-reports/ and fails when one was
# written, which also catches a report from a server that a black-box test
# kills at its end, whose exit status nobody reads.
#
# `make sanitize` (build-asan): AddressSanitizer with UBSan over everything
# that CTest runs: every test program, quorvel and docstore, and the
# black-box tests against those two (SANITIZE_E2E=no leaves the black-box
# tests out).
#
# `make sanitize-thread` (build-tsan): ThreadSanitizer over the tests that
# run requests in parallel, in-process (api_test, TSAN_GTEST_FILTER) and
# against a running quorvel (TSAN_E2E_TESTS), and over the document store's
# tests; `make sanitize-thread-server` runs the server's part alone.
.PHONY: sanitize sanitize-thread sanitize-thread-server sanitize-thread-docstore

# -Og with line tables only (-g1) compiles about four times faster than
# RelWithDebInfo's -O2 -g under ASan + UBSan, and the reports still name file
# and line. GCC's manual warns that sanitizers raise the rate of false
# -Wmaybe-uninitialized warnings (g++ 12 gives them for std::function inside
# std::regex here): the Release build of `make test` keeps that warning an
# error. g++ also warns that TSan does not model the std::atomic_thread_fence
# calls in Boost.Asio (-Wtsan); an access that only a fence ordered would show
# as a TSan report, which fails the run.
SANITIZE_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG' -DQUORVEL_BUILD_BENCHMARKS=OFF -DQUORVEL_FUZZ=OFF \
  $(CMAKE_FLAGS)
ASAN_CMAKE = -DQUORVEL_SANITIZE=address -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized $(SANITIZE_CMAKE)
TSAN_CMAKE = -DQUORVEL_SANITIZE=thread '-DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized -Wno-tsan' \
  $(SANITIZE_CMAKE)
SANITIZE_E2E ?= yes
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
TSAN_GTEST_FILTER = *UnderConcurrency*:*Parallel*
# The core's own threaded cases: the event feed and metrics under parallel
# appends, answers deferred by one thread and sent by another, answers delayed
# or broken on their connections' timers, and the worker pool with the large
# requests it runs.
TSAN_CORE_FILTER = *Parallel*:*Deferred*:*Concurrently*
TSAN_E2E_TESTS = \
  tests/e2e/test_live_view_routes.py::test_long_polls_answer_when_a_matching_entry_is_logged \
  tests/e2e/test_metrics.py::test_metrics_count_what_clients_sent \
  tests/e2e/test_server.py::test_many_concurrent_clients_get_one_log_entry_per_api_request \
  tests/e2e/test_session.py::test_parallel_requests_with_one_nonce_open_one_session \
  tests/e2e/test_connection_limits.py::test_slow_and_silent_clients_are_closed_and_never_starve_others \
  tests/e2e/test_request_isolation.py::test_parallel_large_scripted_requests_use_each_repetition_once \
  tests/e2e/test_clock.py::test_an_hourly_insertion_fires_its_due_events_on_a_3_hour_jump \
  tests/e2e/test_clock.py::test_a_stop_during_a_long_catch_up_ends_it_promptly \
  tests/e2e/test_https.py::test_every_route_kind_over_https_with_an_oauth_session_signed_for_https \
  tests/e2e/test_https.py::test_large_bodies_large_answers_and_pipelined_requests_over_tls \
  tests/e2e/test_answer_faults.py::test_each_fault_reaches_the_client_as_it_would_from_a_network \
  tests/e2e/test_answer_faults.py::test_each_fault_over_https \
  tests/e2e/test_answer_faults.py::test_a_dribbled_answer_keeps_the_connection_alive

sanitize: deps
	cmake -S . -B build-asan $(ASAN_CMAKE)
	cmake --build build-asan -j $(JOBS)
	$(ASAN_ENV) bash scripts/sanitized.sh build-asan/sanitizer-reports \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) \
	  $(if $(filter no,$(SANITIZE_E2E)),--label-exclude '^e2e$$')

sanitize-thread: sanitize-thread-server sanitize-thread-docstore

sanitize-thread-server: deps
	cmake -S . -B build-tsan $(TSAN_CMAKE)
	cmake --build build-tsan -j $(JOBS) --target quorvel api_test core_test
	@# A filter that matches nothing would pass without running anything.
	@build-tsan/tests/api_test --gtest_filter='$(TSAN_GTEST_FILTER)' --gtest_list_tests | grep -q '^  ' \
	  || { echo "sanitize-thread: no api_test case matches $(TSAN_GTEST_FILTER)"; exit 1; }
	$(TSAN_ENV) bash scripts/sanitized.sh build-tsan/sanitizer-reports/api_test \
	  build-tsan/tests/api_test --gtest_filter='$(TSAN_GTEST_FILTER)'
	$(TSAN_ENV) bash scripts/sanitized.sh build-tsan/sanitizer-reports/core_test \
	  build-tsan/tests/core_test --gtest_filter='$(TSAN_CORE_FILTER)'
	$(TSAN_ENV) QUORVEL_BIN=build-tsan/bin/quorvel bash scripts/sanitized.sh build-tsan/sanitizer-reports/e2e \
	  /usr/bin/python3 -m pytest -q -p no:cacheprovider $(TSAN_E2E_TESTS)

sanitize-thread-docstore: deps
	cmake -S . -B build-tsan $(TSAN_CMAKE)
	cmake --build build-tsan -j $(JOBS) --target docstore_data_test docstore_db_test
	$(TSAN_ENV) bash scripts/sanitized.sh build-tsan/sanitizer-reports/docstore \
	  ctest --test-dir build-tsan/tests/docstore --output-on-failure -j $(JOBS)

# The lock rules of the document store, common/ and the server's annotated
# locks, proved by clang's thread-safety analysis (common/thread_annotations.h):
# the libraries (quorvel_cli and everything it links) built with clang 16
# (installed when missing) in build-clang, any -Wthread-safety warning an
# error. Only the libraries are built, at -O0. libstdc++ 12 offers <expected>
# only when __cpp_concepts >= 202002L, which clang 16 does not claim although
# it compiles what the header needs: the macro is raised for this build.
THREAD_SAFETY_CXX ?= clang++-16
THREAD_SAFETY_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_CXX_COMPILER=$(THREAD_SAFETY_CXX) -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_BENCHMARKS=OFF -DQUORVEL_FUZZ=OFF \
  '-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -Wthread-safety -Werror=thread-safety'
.PHONY: thread-safety-check
thread-safety-check: deps
	@bash scripts/install-deps.sh clang-16
	cmake -S . -B build-clang $(THREAD_SAFETY_CMAKE)
	cmake --build build-clang -j $(JOBS) --target quorvel_common docstore quorvel_cli

# Coverage-guided fuzzing with AFL++ (tests/fuzz/CMakeLists.txt says how the
# targets are built): every target in turn for FUZZ_SECONDS seconds each, or
# for about FUZZ_EXECS executions each when that is set; FUZZ_TARGETS picks
# some. It configures the build with the AFL++ sub-build first (`make test`
# leaves that out and only replays the corpora). AFL++'s queues, crashes and
# hangs stay under build/fuzz-runs/<target>/.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(notdir $(basename $(wildcard tests/fuzz/corpus/*)))
.PHONY: fuzz
fuzz: deps
	@bash scripts/install-deps.sh afl++
	$(MAKE) build FUZZ=ON
	@status=0; for target in $(FUZZ_TARGETS); do \
	  FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_EXECS=$(FUZZ_EXECS) bash scripts/fuzz.sh \
	    $(BUILD_DIR)/fuzz-afl/fuzz/fuzz_$$target tests/fuzz/corpus/$$target $(BUILD_DIR)/fuzz-runs/$$target \
	    || status=1; \
	done; exit $$status

# A bounded soak (not part of `make test`; tests/soak/test_soak.py says what it
# checks): SOAK_CLIENTS MDM-style clients with OAuth sessions work through the
# API for SOAK_SECONDS while scheduled actions churn devices, scripted 429
# periods come and go, hundreds of idle kept-alive connections and a few
# byte-a-second clients are held open. It fails on a wrong change history, an
# API request not logged exactly once, a scripted answer used twice, an
# unclean stop, anonymous memory growing after the warm-up, or any sanitizer
# report. It runs three times, printing its figures each time: against the
# Release build (the one whose memory figures mean something), against
# quorvel built with ThreadSanitizer (build-tsan) and with AddressSanitizer +
# UBSan (build-asan); under a sanitizer the memory check is skipped (figures
# printed only) and SOAK_SANITIZED_CLIENTS clients run. About 1.5-2 minutes
# per run with the defaults.
SOAK_SECONDS ?= 60
SOAK_CLIENTS ?= 100
SOAK_SANITIZED_CLIENTS ?= 100
SOAK_PYTEST = /usr/bin/python3 -m pytest -q -s -rs -p no:cacheprovider tests/soak
.PHONY: soak
soak: deps
	@test -f $(BUILD_DIR)/build.ninja || $(MAKE) configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvel
	SOAK_SECONDS=$(SOAK_SECONDS) SOAK_CLIENTS=$(SOAK_CLIENTS) QUORVEL_BIN=$(BUILD_DIR)/bin/quorvel \
	  $(SOAK_PYTEST)
	cmake -S . -B build-tsan $(TSAN_CMAKE)
	cmake --build build-tsan -j $(JOBS) --target quorvel
	$(TSAN_ENV) SOAK_SANITIZER=ThreadSanitizer SOAK_SECONDS=$(SOAK_SECONDS) \
	  SOAK_CLIENTS=$(SOAK_SANITIZED_CLIENTS) QUORVEL_BIN=build-tsan/bin/quorvel \
	  bash scripts/sanitized.sh build-tsan/sanitizer-reports/soak $(SOAK_PYTEST)
	cmake -S . -B build-asan $(ASAN_CMAKE)
	cmake --build build-asan -j $(JOBS) --target quorvel
	$(ASAN_ENV) SOAK_SANITIZER=AddressSanitizer SOAK_SECONDS=$(SOAK_SECONDS) \
	  SOAK_CLIENTS=$(SOAK_SANITIZED_CLIENTS) QUORVEL_BIN=build-asan/bin/quorvel \
	  bash scripts/sanitized.sh build-asan/sanitizer-reports/soak $(SOAK_PYTEST)
