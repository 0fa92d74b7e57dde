# The two commands of the README:
#   make run    installs what is missing, builds, and starts q9d on ./run-root
#               (made when missing, else reused; PORT=n or PORT=HOST:n picks the
#               port, else the first free one from 1666, on 127.0.0.1 unless HOST);
#               make run-proxy also starts q9p in front of it, make
#               run-broker q9broker
#   make test   installs what is missing, builds, and runs every fast test,
#               then again under AddressSanitizer and UBSan; each fuzz target
#               replays its seed corpus and mutates for a few seconds, in
#               those builds and under libFuzzer (clang, ASan, UBSan, the
#               libraries instrumented) for FUZZ_SHORT seconds
# And for longer checks:
#   make fuzz       every fuzz target under libFuzzer (clang, ASan, UBSan) for
#                   FUZZ_SECONDS each; new inputs land in
#                   $(FUZZ_BUILD)/tests/fuzz-corpus, crashes beside them
#   make test-tsan  the tests of the threaded layers under ThreadSanitizer
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
ROOT ?= $(CURDIR)/run-root
PORT ?=
CTEST_ARGS ?= -LE slow
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_SHORT ?= 3
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
TSAN_BUILD ?= build-tsan
# Line tables only; DEBUG_INFO=full for a debugger's whole view.
DEBUG_INFO ?= lines
TSAN_LABELS ?= ^(support|sys|i18n|net|rpc|db)$$

.PHONY: deps build build-asan build-tsan run run-proxy run-broker test test-fast test-asan test-fuzz test-tsan test-slow fuzz bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ9_FUZZ_SECONDS=$(FUZZ_SHORT) -DQ9_DEBUG_INFO=$(DEBUG_INFO)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ9_SANITIZE=ON -DQ9_FUZZ_SECONDS=$(FUZZ_SHORT) -DQ9_DEBUG_INFO=$(DEBUG_INFO)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# PORT is a port or HOST:PORT; without a host the programs listen on
# 127.0.0.1 only (a fresh root has no users and no protections).
PICK_PORT = free() { p=$$1; while (exec 3<>/dev/tcp/127.0.0.1/$$p) 2>/dev/null; do p=$$((p + 1)); done; echo $$p; }; \
	case "$(PORT)" in *:*) host="$(PORT)"; host="$${host%:*}"; port="$(PORT)"; port="$${port\#\#*:}";; \
	"") host=127.0.0.1; port=$$(free 1666);; *) host=127.0.0.1; port="$(PORT)";; esac

run: SHELL := /bin/bash
run: build
	@mkdir -p $(ROOT); \
	$(PICK_PORT); \
	echo "q9d: root $(ROOT), listening on $$host, port $$port (log below; Ctrl-C stops it)"; \
	exec $(BUILD)/q9d -r $(ROOT) -p $$host:$$port -L stderr

# q9d in the background, q9p in front of it in the foreground; a stop of
# either (Ctrl-C, SIGTERM) stops both.
run-proxy: SHELL := /bin/bash
run-proxy: build
	@mkdir -p $(ROOT)/proxy; \
	$(PICK_PORT); \
	$(BUILD)/q9d -r $(ROOT) -p 127.0.0.1:$$port -L $(ROOT)/q9d.log & server=$$!; \
	trap 'trap - EXIT; kill -TERM $$server $$proxy 2>/dev/null; wait' INT TERM EXIT; \
	for i in $$(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$$port) 2>/dev/null && break; sleep 0.1; done; \
	pport=$$(free $$((port + 1))); \
	echo "q9d: root $(ROOT), port $$port (log in $(ROOT)/q9d.log)"; \
	echo "q9p: cache $(ROOT)/proxy, listening on $$host, port $$pport, target $$port (log below; Ctrl-C stops both)"; \
	$(BUILD)/q9p -r $(ROOT)/proxy -p $$host:$$pport -t 127.0.0.1:$$port -L stderr & proxy=$$!; \
	wait $$proxy

# q9d in the background, q9broker in front of it in the foreground with the
# sample configuration (every command passes); a stop of either stops both.
run-broker: SHELL := /bin/bash
run-broker: build
	@mkdir -p $(ROOT)/broker; \
	$(PICK_PORT); \
	$(BUILD)/q9d -r $(ROOT) -p 127.0.0.1:$$port -L $(ROOT)/q9d.log & server=$$!; \
	trap 'trap - EXIT; kill -TERM $$server $$broker 2>/dev/null; wait' INT TERM EXIT; \
	for i in $$(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$$port) 2>/dev/null && break; sleep 0.1; done; \
	bport=$$(free $$((port + 1))); \
	$(BUILD)/q9broker -C | sed -e "s|^target *=.*|target      = 127.0.0.1:$$port;|" \
	    -e "s|^listen *=.*|listen      = $$host:$$bport;|" \
	    -e "s|^directory *=.*|directory   = $(ROOT)/broker;|" >$(ROOT)/broker.conf; \
	echo "q9d: root $(ROOT), port $$port (log in $(ROOT)/q9d.log)"; \
	echo "q9broker: configuration $(ROOT)/broker.conf, listening on $$host, port $$bport, target $$port (log in $(ROOT)/broker/broker.log; Ctrl-C stops both)"; \
	$(BUILD)/q9broker -c $(ROOT)/broker.conf & broker=$$!; \
	wait $$broker

test-fast: build
	cd $(BUILD) && ctest $(CTEST_ARGS) -j $(JOBS) --output-on-failure

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest $(CTEST_ARGS) -j $(JOBS) --output-on-failure

test: test-fast test-asan test-fuzz

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ9_TSAN=ON -DQ9_DEBUG_INFO=$(DEBUG_INFO)
	cmake --build $(TSAN_BUILD) -j $(JOBS)

test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	    ctest -L '$(TSAN_LABELS)' -LE 'slow|fuzz' -j $(JOBS) --output-on-failure

# libFuzzer and C++20's source_location need clang 16 (Debian's clang-16
# and libclang-rt-16-dev, which install-deps brings). One build serves the
# short runs of make test and the long ones of make fuzz: only the time each
# target mutates differs. Warnings do not stop it: the g++ build is the
# tree's warning gate.
FUZZ_CONFIGURE = CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ9_FUZZ=ON -DQ9_SANITIZE=ON -DQ9_WERROR=OFF -DQ9_DEBUG_INFO=$(DEBUG_INFO)
FUZZ_RUN = cd $(FUZZ_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -L fuzz -j $(JOBS) --output-on-failure

test-fuzz: deps
	$(FUZZ_CONFIGURE) -DQ9_FUZZ_SECONDS=$(FUZZ_SHORT)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	$(FUZZ_RUN)

fuzz: deps
	$(FUZZ_CONFIGURE) -DQ9_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	$(FUZZ_RUN)

test-slow: build
	cd $(BUILD) && ctest -L slow -j $(JOBS) --output-on-failure

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ9_BENCH=ON -DQ9_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD)-bench $(FUZZ_BUILD) $(TSAN_BUILD)
