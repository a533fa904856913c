# Entry points; the build itself is CMake (see README.md and CMakePresets.json).
# `make build` and `make build-asan` use the dev and asan presets, whose
# warnings are errors; so do the other builds made here.
BUILD         ?= build
ASAN_BUILD    ?= build-asan
TSAN_BUILD    ?= build-tsan
FUZZ_BUILD    ?= build-fuzz
RELEASE_BUILD ?= build-release-clang
PACKAGE_BUILD ?= build-package
FUZZ_TIME     ?= 60
WIN_BUILD     ?= build-win
WIN_ZIP       ?= vantrel-windows-x64.zip
# Warnings as errors in the package build: off for `make package`, on in CI.
PACKAGE_WERROR ?= OFF
JOBS          ?= $(shell nproc)
SCAN          := $(BUILD)/src/cli/vantrel-scan
# The package check runs again only when the list of packages changes (or
# with `make deps`).
DEPS_STAMP    := .deps-installed

.PHONY: all deps deps-windows build build-asan build-windows test tsan windows windows-test fuzz race crash \
        release-clang package package-check test-as-user format-check \
        demo scan run bench corpus corpus-scan install clean

all: build

deps:
	scripts/install-deps.sh
	@touch $(DEPS_STAMP)

$(DEPS_STAMP): scripts/install-deps.sh
	scripts/install-deps.sh
	@touch $@

deps-windows:
	scripts/install-deps.sh windows

build: $(DEPS_STAMP)
	cmake --preset dev -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: $(DEPS_STAMP)
	cmake --preset asan -B $(ASAN_BUILD)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Windows: cross-built with MinGW-w64, statically linked (no DLL beyond the
# system's), tests run under Wine.
build-windows: deps-windows
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(WIN_BUILD) -j $(JOBS)

# vantrel.exe (the scan window), vantrel-scan.exe and vantrel-scanw.exe (the
# same without a console, for scheduled tasks) with the README, packed as $(WIN_ZIP).
windows: deps-windows
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(WIN_BUILD) -j $(JOBS) --target vantrel-scan vantrel-scanw vantrel
	rm -rf $(WIN_BUILD)/package && mkdir -p $(WIN_BUILD)/package/vantrel
	cp $(WIN_BUILD)/src/cli/vantrel-scan.exe $(WIN_BUILD)/src/cli/vantrel-scanw.exe $(WIN_BUILD)/src/win/vantrel.exe \
	  $(WIN_BUILD)/package/vantrel/
	x86_64-w64-mingw32-strip $(WIN_BUILD)/package/vantrel/*.exe
	sed 's/$$/\r/' README.md > $(WIN_BUILD)/package/vantrel/README.md
	for f in LICENSE LICENSE.md LICENSE.txt COPYING; do \
	  if [ -f $$f ]; then sed 's/$$/\r/' $$f > $(WIN_BUILD)/package/vantrel/LICENSE.txt; break; fi; done
	rm -f $(WIN_ZIP) && (cd $(WIN_BUILD)/package && zip -qr -X ../../$(WIN_ZIP) vantrel)
	@echo "$(WIN_ZIP):" && unzip -l $(WIN_ZIP)

# The Windows suites under Wine, as root and as an unprivileged user.
windows-test: build-windows
	JOBS=$(JOBS) scripts/windows-test.sh $(WIN_BUILD)

# Every test, once in the plain build and once under ASan and UBSan; the
# systemd units (systemd-analyze verify) and the fleet examples (the
# playbook's syntax, the jq table) checked with the plain build's program; the
# manual pages' Chinese translations against the English pages, and the plain
# build's pages as man shows them by locale; the
# threaded suites under TSan; the Windows suites under Wine; a release build
# with clang 14; the package,
# unpacked into a scratch root and run; the core and command-line tests once
# more as an unprivileged user. The fuzz run comes first so that the test
# summaries close the output.
test: build build-asan
	scripts/format-check.sh
	scripts/layer-check.sh
	scripts/check-units.sh $(BUILD)
	scripts/check-fleet-examples.sh $(BUILD)
	scripts/check-manpages.py $(BUILD)
	$(MAKE) fuzz
	$(MAKE) tsan
	$(MAKE) windows-test
	$(MAKE) release-clang
	$(MAKE) package-check
	scripts/test-as-user.sh $(BUILD)
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer (the tsan preset, clang 14) over the core suites, the
# read-ahead suite among them, and the command-line suite, whose vantrel-scan
# reads ahead on its default threads. A race report fails the test it
# happened in (exit status 66). Left out: the case that times a second SIGINT,
# which ThreadSanitizer hands to the program's handler only at its next
# intercepted call, too late for "at once".
TSAN_SKIP ?= ^Cli\.SecondInterruptEndsTheProgramAtOnce$$|_NOT_BUILT$$
tsan: $(DEPS_STAMP)
	cmake --preset tsan -B $(TSAN_BUILD)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target core_tests cli_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -E '$(TSAN_SKIP)'

# The core and command-line tests of the plain build as an unprivileged user.
test-as-user: build
	scripts/test-as-user.sh $(BUILD)

# The fuzz targets, built with clang and run from their seed corpora for
# FUZZ_TIME seconds in all: two thirds for the LISP repair, a third for the
# tokenizer and the family matcher. New inputs go to $(FUZZ_BUILD)/corpus/NAME,
# a failing one to $(FUZZ_BUILD)/artifacts: keep it in fuzz/regressions/NAME,
# which ctest replays.
FUZZ_TIME_TOKENS = $(shell echo $$(( $(FUZZ_TIME) / 3 > 0 ? $(FUZZ_TIME) / 3 : 1 )))
FUZZ_TIME_LISP   = $(shell echo $$(( $(FUZZ_TIME) - $(FUZZ_TIME_TOKENS) > 0 ? $(FUZZ_TIME) - $(FUZZ_TIME_TOKENS) : 1 )))

fuzz: $(DEPS_STAMP)
	cmake --preset fuzz -B $(FUZZ_BUILD) -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target lisp_repair_fuzz lisp_tokens_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus/lisp $(FUZZ_BUILD)/corpus/tokens $(FUZZ_BUILD)/artifacts
	$(FUZZ_BUILD)/fuzz/lisp_repair_fuzz -max_total_time=$(FUZZ_TIME_LISP) -dict=fuzz/lisp.dict \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus/lisp fuzz/corpus/lisp fuzz/regressions/lisp \
	  || { echo "fuzzing failed: see $(FUZZ_BUILD)/artifacts"; exit 1; }
	$(FUZZ_BUILD)/fuzz/lisp_tokens_fuzz -max_total_time=$(FUZZ_TIME_TOKENS) -dict=fuzz/tokens.dict \
	  -rss_limit_mb=512 -malloc_limit_mb=64 -artifact_prefix=$(FUZZ_BUILD)/artifacts/tokens- \
	  $(FUZZ_BUILD)/corpus/tokens fuzz/corpus/tokens fuzz/regressions/tokens \
	  || { echo "fuzzing failed: see $(FUZZ_BUILD)/artifacts"; exit 1; }

# The long runs of two suite tests, on the optimised build: scans racing a
# process that swaps folders and files for links (as root), and scans killed
# at random moments during large repairs.
RACE_SECONDS     ?= 60
CRASH_ITERATIONS ?= 200
race: build
	VANTREL_RACE_SECONDS=$(RACE_SECONDS) $(BUILD)/tests/core_tests --gtest_filter='Race.*'

crash: build
	VANTREL_CRASH_ITERATIONS=$(CRASH_ITERATIONS) $(BUILD)/tests/core_tests --gtest_filter='Crash.*'

# The release preset built with clang 14, warnings as errors, without the
# window (the dev build covers it with GCC). Its tests run on the optimised code.
release-clang: $(DEPS_STAMP)
	cmake --preset release -B $(RELEASE_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DVANTREL_GUI=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	cd $(RELEASE_BUILD) && ctest --output-on-failure -j $(JOBS)

# The Debian package, in $(PACKAGE_BUILD)/vantrel_VERSION_ARCH.deb.
package: $(DEPS_STAMP)
	cmake --preset package -B $(PACKAGE_BUILD) -DCMAKE_COMPILE_WARNING_AS_ERROR=$(PACKAGE_WERROR)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB

# The package built with warnings as errors, unpacked into a scratch root and
# its vantrel-scan run on the demo tree.
package-check: $(DEPS_STAMP)
	$(MAKE) package PACKAGE_WERROR=ON
	scripts/check-package.sh $(PACKAGE_BUILD)

# The C++ sources against .clang-format, and the core's layers.
format-check:
	scripts/format-check.sh
	scripts/layer-check.sh

demo: build
	@dir=$$(mktemp -d /tmp/vantrel-demo.XXXXXX); \
	scripts/make-demo-tree.sh $$dir > /dev/null; \
	echo "Sample tree in $$dir:"; find $$dir -type f | sort | sed 's/^/  /'; \
	echo; echo "$$ vantrel-scan $$dir"; \
	$(SCAN) $$dir; rc=$$?; echo "(exit status $$rc)"; \
	echo; echo "Left in $$dir:"; find $$dir -type f | sort | sed 's/^/  /'

scan: build
	@test -n "$(DIR)" || { echo "usage: make scan DIR=/some/folder"; exit 2; }
	$(SCAN) "$(DIR)"

run: build
	$(BUILD)/src/gui/vantrel

bench: build
	bench/run.sh

# The clean corpus (bench/corpus/sources.txt), rebuilt into bench/out/corpus
# when missing, and the family rules run over it: every rule that holds and
# every loader line found is a false positive (exit status 1).
corpus:
	bench/corpus/build.sh

corpus-scan: $(DEPS_STAMP)
	cmake --preset dev -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target vantrel-family-scan
	test -d bench/out/corpus || bench/corpus/build.sh
	$(BUILD)/bench/family/vantrel-family-scan --full bench/out/corpus

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD) $(PACKAGE_BUILD) $(WIN_BUILD) $(WIN_ZIP) \
	  $(DEPS_STAMP)
