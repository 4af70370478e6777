# Developer targets. ./build.sh does the same set-up for users.
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
CLANG_BUILD ?= build-clang
PORTABLE_BUILD ?= build-portable
JOBS ?= $(shell nproc)
# CI sets WERROR=ON: warnings become errors in every build it makes.
WERROR ?= OFF

.PHONY: all build test asan clang portable run bench bench-plugin bench-deps fuzz fuzz-regress clean deps

all: build

deps:
	./build.sh deps

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) --parallel $(JOBS)

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel $(JOBS)

asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVISKER_SANITIZE=ON \
	  -DTAVISKER_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) --parallel $(JOBS)
	cd $(ASAN_BUILD) && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure --parallel $(JOBS)

# The same tests built by clang, and with the x86 vector kernels switched
# off (the paths other processors take).
clang:
	CXX=clang++ cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVISKER_WERROR=$(WERROR)
	cmake --build $(CLANG_BUILD) --parallel $(JOBS)
	cd $(CLANG_BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel $(JOBS)

portable:
	cmake -S . -B $(PORTABLE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVISKER_PORTABLE=ON \
	  -DTAVISKER_WERROR=$(WERROR)
	cmake --build $(PORTABLE_BUILD) --parallel $(JOBS)
	cd $(PORTABLE_BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel $(JOBS)

run: build
	./$(BUILD)/tavisker

# Three short repetitions, medians reported (the whole run stays within a few
# minutes on two cores); the summary at the end compares each
# figure with its peer from the same run.
BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_min_time=0.2

# Whole tavisker-cli processes against ImageMagick and Pillow, after the
# kernels: median of this many runs of each. Then batches of many small
# textures converted and repaired, as one process and as shares of a list
# (bench/batch_bench.py --compare OTHER_CLI times another build beside it).
PROCESS_RUNS ?= 3

bench-deps:
	./build.sh bench-deps

bench: bench-deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVISKER_BENCH=ON \
	  -DTAVISKER_TESTS=OFF -DTAVISKER_GUI=OFF
	cmake --build $(BENCH_BUILD) --parallel $(JOBS) --target tavisker_bench tavisker-cli
	./$(BENCH_BUILD)/bench/tavisker_bench $(BENCH_ARGS)
	/usr/bin/python3 bench/process_bench.py --cli $(BENCH_BUILD)/tavisker-cli --work $(BENCH_BUILD)/process-bench \
	  --runs $(PROCESS_RUNS)
	/usr/bin/python3 bench/batch_bench.py --cli $(BENCH_BUILD)/tavisker-cli --work $(BENCH_BUILD)/batch-bench
	/usr/bin/python3 bench/batch_bench.py --cli $(BENCH_BUILD)/tavisker-cli --work $(BENCH_BUILD)/batch-bench \
	  --command fix --files 1000

# The image plugin read by a plain Qt program on one thread and on two.
bench-plugin:
	cmake -S . -B $(BENCH_BUILD)-gui -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVISKER_TESTS=OFF
	cmake --build $(BENCH_BUILD)-gui --parallel $(JOBS) --target plugin_threads_bench
	./$(BENCH_BUILD)-gui/plugin_threads_bench $(BENCH_BUILD)-gui $(BENCH_BUILD)-gui/plugin-bench 9

fuzz:
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVISKER_FUZZ=ON -DTAVISKER_TESTS=OFF -DTAVISKER_GUI=OFF -DTAVISKER_SANITIZE=ON \
	  -DTAVISKER_WERROR=$(WERROR)
	cmake --build $(FUZZ_BUILD) --parallel $(JOBS)

# Every fuzz target once over its seeds, the test files and the kept findings.
fuzz-regress: fuzz
	fuzz/regress.sh $(FUZZ_BUILD)/fuzz

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(CLANG_BUILD) $(PORTABLE_BUILD)
