# Front door: `make run` and `make test` do all set-up themselves.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test

.PHONY: deps build run install deb screenshots test difftest vault-crash tsan bench fuzz fuzz-build fuzz-ci clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/passvlt

# The programs, desktop entry, icons, metainfo, manual pages and completions
# under PREFIX; DESTDIR stages them elsewhere (packaging, tests).
PREFIX ?= /usr/local
install: build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the same files under /usr: $(BUILD)/passvlt_<version>_<arch>.deb.
deb: build
	@cd $(BUILD) && cpack -G DEB

# The window in its main states and the report previews, rendered offscreen
# to docs/screenshots/; the first PDF page of each report to docs/reports/.
screenshots: build
	@$(BUILD)/passvlt-screens docs/screenshots docs/reports

# Tests run in a sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer).
test: deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORB_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# The SQL differential test against SQLite at length, in the release build:
# DIFF_SEED and DIFF_CASES choose the run (`make test` runs a fixed few thousand).
DIFF_SEED ?= 1
DIFF_CASES ?= 100000
difftest: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target sql_tests
	@ORB_DIFF_SEED=$(DIFF_SEED) ORB_DIFF_CASES=$(DIFF_CASES) $(BUILD)/tests/sql_tests --gtest_filter='SqlDifferential.*'

# The vault crash test at every file call of each operation instead of a
# spread of them (minutes in the sanitizer build).
vault-crash: deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORB_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS) --target app_tests
	@ORB_VAULT_CRASH_EVERY_POINT=1 $(TEST_BUILD)/tests/app_tests --gtest_filter='VaultCrash.*'

# The test suite under ThreadSanitizer (sessions and cursors are shared
# between threads); TSAN_FILTER narrows it to some tests.
TSAN_BUILD ?= build-tsan
TSAN_FILTER ?= *
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORB_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && for t in tests/*_tests; do echo "== $$t"; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $$t --gtest_filter='$(TSAN_FILTER)' --gtest_brief=1 || exit 1; done

bench: build
	@for b in $$(find $(BUILD)/bench -maxdepth 1 -type f -executable | sort); do echo "== $$b"; $$b || exit 1; done

# Fuzzing (clang + libFuzzer, with ASan/UBSan): every target for FUZZ_SECONDS,
# starting from seeds the engine writes and the kept regression inputs.
FUZZ_SECONDS ?= 300
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS = decompress compressed_stream variant metadata database_file expression sql csv_import
fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORB_SANITIZE=ON -DORB_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@$(FUZZ_BUILD)/tests/fuzz/seed_corpus $(FUZZ_BUILD)/seeds

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t tests/fuzz/regressions/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 \
	    -artifact_prefix=$(FUZZ_BUILD)/crash-$$t- $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/seeds/$$t \
	    tests/fuzz/regressions/$$t 2>$(FUZZ_BUILD)/fuzz_$$t.log || { tail -40 $(FUZZ_BUILD)/fuzz_$$t.log; exit 1; }; \
	  grep -E "^(#[0-9]+ +DONE|Done)" $(FUZZ_BUILD)/fuzz_$$t.log | tail -1; \
	done

# The CI form: the kept regression inputs, then a fixed seed and a fixed
# number of runs per target, so that a result is the same on every run.
fuzz-ci: fuzz-build
	@for spec in decompress:20000 compressed_stream:20000 variant:100000 metadata:100000 database_file:1500 expression:100000 sql:3000 csv_import:3000; do \
	  t=$${spec%%:*}; n=$${spec##*:}; rm -rf $(FUZZ_BUILD)/ci-corpus/$$t; mkdir -p $(FUZZ_BUILD)/ci-corpus/$$t; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -runs=0 tests/fuzz/regressions/$$t $(FUZZ_BUILD)/seeds/$$t \
	    2>$(FUZZ_BUILD)/fuzz_$$t.log || { tail -40 $(FUZZ_BUILD)/fuzz_$$t.log; exit 1; }; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -seed=1 -runs=$$n -rss_limit_mb=2048 -timeout=10 \
	    -artifact_prefix=$(FUZZ_BUILD)/crash-$$t- $(FUZZ_BUILD)/ci-corpus/$$t $(FUZZ_BUILD)/seeds/$$t \
	    2>>$(FUZZ_BUILD)/fuzz_$$t.log || { tail -40 $(FUZZ_BUILD)/fuzz_$$t.log; exit 1; }; \
	  echo "fuzz_$$t: regression inputs and $$n runs, no finding"; \
	done

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD)
