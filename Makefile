# Set-up and checks. `make test` and `make demo` install what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
CMAKE_FLAGS ?=
# A compiler cache, when the machine has one, makes rebuilds in fresh trees cheap.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
# Paths below the checkout's parent hash as relative ones, so that clones elsewhere share the cache.
export CCACHE_BASEDIR := $(abspath $(CURDIR)/..)
export CCACHE_NOHASHDIR := 1
endif

.PHONY: all deps configure build test unit stress-test release asan tsan fuzz demo clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(LAUNCHER) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# The whole suite three times in a row, STRESS_JOBS tests at once, beside a
# CPU load of STRESS_WORKERS stress-ng workers.
STRESS_JOBS ?= 30
STRESS_WORKERS ?= $(JOBS)
stress-test: build
	@scripts/stress-test $(BUILD) $(STRESS_JOBS) $(STRESS_WORKERS)

# The optimised configuration with the benchmarks, built (not run): what
# only -O3 shows must not land.
release: deps
	@cmake -S . -B $(RELEASE_BUILD) -G Ninja $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS)

# The road of one job through three nodes, each started by its master, in a temporary directory.
demo: build
	@$(BUILD)/tests/e2e/qvdemo

# Unit tests under AddressSanitizer and UBSan.
asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja $(LAUNCHER) -DQV_SANITIZE=ON -DQV_UNIT_ONLY=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'unit|wire'

# The daemons' tests (net, e2e) under AddressSanitizer and UBSan. The tree is
# the one of `asan`: only what the unit run leaves out is built on top.
.PHONY: asan-net
asan-net: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja $(LAUNCHER) -DQV_SANITIZE=ON -DQV_UNIT_ONLY=OFF -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'net|e2e'

# Unit tests under ThreadSanitizer; the first race report ends the test
# that made it, so a race fails the run.
TSAN_OPTIONS ?= halt_on_error=1 second_deadlock_stack=1
tsan: deps
	@cmake -S . -B build-tsan -G Ninja $(LAUNCHER) -DQV_TSAN=ON -DQV_UNIT_ONLY=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS='$(TSAN_OPTIONS)' ctest --output-on-failure -j $(JOBS) -L 'unit|wire'

# Fuzzes the data object decoders (clang, libFuzzer) for FUZZ_SECONDS seconds;
# new inputs collect in build-fuzz/corpus, seeds come from fuzz/corpus.
FUZZ_SECONDS ?= 300
fuzz: deps
	@cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@mkdir -p build-fuzz/corpus
	@build-fuzz/context_decode_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
		build-fuzz/corpus fuzz/corpus/context_decode

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) build-tsan build-fuzz
