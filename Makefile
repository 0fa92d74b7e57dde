# The two commands of the README:
#   make run    installs what is missing, builds, and starts q9d on a fresh root
#               (PORT=n picks the port, else the first free one from 1666)
#   make test   installs what is missing, builds, and runs every fast test,
#               then again under AddressSanitizer and UBSan
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
ROOT ?= $(CURDIR)/run-root
PORT ?=
CTEST_ARGS ?= -LE slow

.PHONY: deps build build-asan run test test-fast test-asan test-slow bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ9_SANITIZE=ON -DQ9_FUZZ_SECONDS=15
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: SHELL := /bin/bash
run: build
	@mkdir -p $(ROOT); \
	port="$(PORT)"; \
	if [ -z "$$port" ]; then \
	    port=1666; \
	    while (exec 3<>/dev/tcp/127.0.0.1/$$port) 2>/dev/null; do port=$$((port + 1)); done; \
	fi; \
	echo "q9d: root $(ROOT), port $$port (log below; Ctrl-C stops it)"; \
	exec $(BUILD)/q9d -r $(ROOT) -p $$port -L stderr

test-fast: build
	cd $(BUILD) && ctest $(CTEST_ARGS) -j $(JOBS) --output-on-failure

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest $(CTEST_ARGS) -j $(JOBS) --output-on-failure

test: test-fast test-asan

test-slow: build
	cd $(BUILD) && ctest -L slow -j $(JOBS) --output-on-failure

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ9_BENCH=ON -DQ9_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD)-bench
