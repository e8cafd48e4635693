# The two commands of the README, and the sanitizer runs of CI.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
CTEST_ARGS ?= --output-on-failure -j $(JOBS)
# Sanitizer builds link the libraries shared and keep line tables for the reports but no variable
# info: otherwise every instrumented test program carries its own copy of the engine, and the
# build runs to tens of gigabytes.
SAN_FLAGS  := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
              -DRTC_SHARED_LIBS=ON

.PHONY: deps build run test asan tsan fuzz clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DRTC_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-demo $(BUILD)

test: build
	cd $(BUILD) && ctest $(CTEST_ARGS)

# AddressSanitizer with UndefinedBehaviorSanitizer on every test.
asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DRTC_WERROR=ON $(SAN_FLAGS) -DRTC_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest $(CTEST_ARGS)

# ThreadSanitizer on the concurrency tests.
tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DRTC_WERROR=ON $(SAN_FLAGS) -DRTC_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/platform/webrtc/tsan.supp" ctest $(CTEST_ARGS) -L concurrency

# The libFuzzer targets, each for FUZZ_SECONDS (default 60) on its seed corpus.
fuzz: deps
	scripts/run-fuzz

clean:
	rm -rf build build-asan build-tsan build-fuzz
