# Entry points; the build itself is CMake (see README.md and CMakePresets.json).
# `make build` and `make build-asan` use the dev and asan presets, whose
# warnings are errors.
BUILD         ?= build
ASAN_BUILD    ?= build-asan
FUZZ_BUILD    ?= build-fuzz
RELEASE_BUILD ?= build-release-clang
PACKAGE_BUILD ?= build-package
FUZZ_TIME     ?= 60
# Warnings as errors in the package build: off for `make package`, on in CI.
PACKAGE_WERROR ?= OFF
JOBS          ?= $(shell nproc)
SCAN          := $(BUILD)/src/cli/vantrel-scan
# The package check runs again only when the list of packages changes (or
# with `make deps`).
DEPS_STAMP    := .deps-installed

.PHONY: all deps build build-asan test fuzz race crash release-clang package package-check test-as-user \
        format-check demo scan run bench install clean

all: build

deps:
	scripts/install-deps.sh
	@touch $(DEPS_STAMP)

$(DEPS_STAMP): scripts/install-deps.sh
	scripts/install-deps.sh
	@touch $@

build: $(DEPS_STAMP)
	cmake --preset dev -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: $(DEPS_STAMP)
	cmake --preset asan -B $(ASAN_BUILD)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test, once in the plain build and once under ASan and UBSan; the core
# and command-line tests once more as an unprivileged user; a release build
# with clang 14; the package, unpacked into a scratch root and run.
# The fuzz run comes first so that the test summaries close the output.
test: build build-asan
	$(MAKE) fuzz
	$(MAKE) release-clang
	$(MAKE) package-check
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	scripts/test-as-user.sh $(BUILD)

# The core and command-line tests of the plain build as an unprivileged user.
test-as-user: build
	scripts/test-as-user.sh $(BUILD)

# The fuzz target, built with clang and run for FUZZ_TIME seconds from its seed
# corpus. New inputs go to $(FUZZ_BUILD)/corpus, a failing one to
# $(FUZZ_BUILD)/artifacts: keep it in fuzz/regressions/lisp, which ctest replays.
fuzz: $(DEPS_STAMP)
	cmake --preset fuzz -B $(FUZZ_BUILD) -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target lisp_repair_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus/lisp $(FUZZ_BUILD)/artifacts
	$(FUZZ_BUILD)/fuzz/lisp_repair_fuzz -max_total_time=$(FUZZ_TIME) -dict=fuzz/lisp.dict \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus/lisp fuzz/corpus/lisp fuzz/regressions/lisp \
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

# The C++ sources against .clang-format. Not yet part of `make test`: the
# tree has not been formatted.
format-check:
	scripts/format-check.sh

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

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD) $(PACKAGE_BUILD) $(DEPS_STAMP)
