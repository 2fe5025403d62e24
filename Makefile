# The commands of the README: `make demo`, `make install`, `make package`
# and `make check`. Each installs what a fresh machine lacks, then builds
# with CMake: the first three only the program and its manual pages, in a
# tree configured without the tests; `make check` everything with the
# tests (10 to 20 minutes on 2 cores; it installs inn2, with exim4 and
# cron, among the test tools).
# `make fuzz` fuzzes the fuzz targets of tests/fuzz/ with clang's libFuzzer.

BUILD      ?= build
SAN_BUILD  ?= build-san
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_DIR   := $(BUILD)/demo

.PHONY: all demo program check test test-san e2e deps demo-deps fuzz-deps fuzz install package bench stress clean

all: $(BUILD)/veska

deps:
	@./.ci/deps

demo-deps:
	@./.ci/deps demo

# Everything, tests included. A tree that `make demo` configured without
# the tests gets them here.
$(BUILD)/veska: FORCE | deps
	@grep -qs '^VESKA_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKA_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

$(SAN_BUILD)/Makefile: CMakeLists.txt | deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVESKA_SANITIZE=ON

# The program and what is installed with it (manual pages, changelog),
# without the tests: a new tree is configured without them.
program: | demo-deps
	@test -f $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKA_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target veska_installed

# Builds the program alone, then filters the sample batches of examples/ in
# a scratch directory, so the activity log lands there. veska ends a normal
# run with exit status 1.
demo: program
	@rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)/out
	@cp examples/wanted.txt examples/VSK-INCL.TXT $(DEMO_DIR)/
	@cd $(DEMO_DIR) && ../veska ../../examples/in out wanted.txt /V /Q; \
	  status=$$?; echo; echo "exit status $$status"; test $$status -eq 1
	@echo "--- $(DEMO_DIR)/VESKAMSG.LOG"; cat $(DEMO_DIR)/VESKAMSG.LOG
	@echo "--- $(DEMO_DIR)/out"; ls -l $(DEMO_DIR)/out

test: $(BUILD)/veska
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-san: $(SAN_BUILD)/Makefile
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

check: test test-san

# The pipeline of examples/unattended into a real news server alone (also
# part of `make test`), as root; `make deps` installs inn2 for it.
e2e: $(BUILD)/veska
	cd $(BUILD) && ctest --output-on-failure -R '^newsserver_test$$'

# Coverage-guided fuzzing, FUZZ_SECONDS for each target in turn, in its
# own tree built by clang with libFuzzer, AddressSanitizer and UBSan. Each
# target starts from its corpus in tests/fuzz/corpus/; what it finds is
# kept in $(FUZZ_BUILD)/finds/<target>, and an input that breaks a rule
# is saved in $(FUZZ_BUILD)/crashes/ and stops the run. The targets' scratch
# files go to $(FUZZ_BUILD)/tmp, where a stopped fuzzer leaves them. A find worth
# keeping is copied into the corpus by hand, where `make check` replays it.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= batch select lists
FUZZ_DIR     := $(abspath $(FUZZ_BUILD))

fuzz-deps:
	@./.ci/deps fuzz

$(FUZZ_BUILD)/Makefile: CMakeLists.txt | fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKA_FUZZ=ON \
	  -DVESKA_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang

fuzz: $(FUZZ_BUILD)/Makefile
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@set -e; for t in $(FUZZ_TARGETS); do \
	  case $$t in batch) len=8192;; select) len=4096;; *) len=16384;; esac; \
	  mkdir -p $(FUZZ_DIR)/finds/$$t $(FUZZ_DIR)/crashes $(FUZZ_DIR)/tmp; \
	  echo "--- fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  TMPDIR=$(FUZZ_DIR)/tmp $(FUZZ_DIR)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$$len -timeout=30 \
	    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/crashes/$$t- \
	    $(FUZZ_DIR)/finds/$$t $(abspath tests/fuzz/corpus)/$$t 2>$(FUZZ_DIR)/$$t.log \
	    || { tail -n 60 $(FUZZ_DIR)/$$t.log; exit 1; }; \
	  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::' $(FUZZ_DIR)/$$t.log; \
	done

# The speed benchmark on a BENCH_MB feed (written once into $(BUILD)/bench);
# with BENCH_AGAINST=<another veska>, pairwise against that program, and
# with BENCH_AGAINST=cat, pairwise against cat of the same files.
BENCH_MB ?= 1024
BENCH_AGAINST ?=
bench: $(BUILD)/veska
	python3 bench/speed.py $(BENCH_MB) --veska $(BUILD)/veska --build $(BUILD) \
	  $(if $(BENCH_AGAINST),--against $(BENCH_AGAINST))

# The stress run: the fast paths against the plain one over STRESS_ROUNDS
# generated batch files (the differential test of `make check` has one),
# then one /K run over a STRESS_GB feed (written into $(BUILD)/stress and
# removed afterwards), with its outputs checked.
STRESS_ROUNDS ?= 20
STRESS_GB ?= 5.5
stress: $(BUILD)/veska
	VESKA_DIFFERENTIAL_ROUNDS=$(STRESS_ROUNDS) $(BUILD)/veska_tests --gtest_filter='DifferentialTest.*'
	python3 bench/stress.py $(STRESS_GB) --veska $(BUILD)/veska --build $(BUILD)

# PREFIX and DESTDIR as usual: make install PREFIX=/usr DESTDIR=/tmp/root
# installs the program and its manual page under /tmp/root/usr. The
# pipeline comes with the Debian package only.
PREFIX ?= /usr/local
DESTDIR ?=
install: program
	DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))" \
	  cmake --install $(BUILD) --prefix $(PREFIX) --component program

# The Debian package, program and pipeline: $(BUILD)/veska_<version>_<arch>.deb
package: program
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)

FORCE:
