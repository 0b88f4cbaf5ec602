# Korvane build driver: CMake + Ninja in build/, RelWithDebInfo.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
DEB_BUILD ?= build-deb
PREFIX ?=
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

DEB_PACKAGES := cmake ninja-build g++ pkg-config zlib1g-dev libbz2-dev qt6-base-dev \
	libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libjs-jquery \
	chromium clang libclang-rt-14-dev attr \
	libpng-dev libsqlite3-dev libfuse3-dev fuse3 dpkg-dev lintian appstream zsh fish

.PHONY: all deps configure run test bench fuzz asan install deb clean

all: configure
	cmake --build $(BUILD)

# Installs only what is missing; quick no-op when everything is present.
deps:
	@missing=""; \
	for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	  else \
	    echo "Missing packages. Run:"; echo "  sudo apt-get install$$missing"; exit 1; \
	  fi; \
	fi

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS); \
	fi

run: all
	@bash scripts/run-demo.sh $(BUILD) "$(IMAGE)"

test: all
	@cd $(BUILD) && ctest --output-on-failure -j2; status=$$?; cd $(CURDIR) && bash scripts/skip-reasons.sh $(BUILD); exit $$status

bench: configure
	cmake --build $(BUILD) --target benchmarks
	@status=0; for b in $(BUILD)/bin/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || status=1; \
	done; exit $$status

fuzz: deps
	@if [ ! -f $(FUZZ_BUILD)/build.ninja ]; then \
	  CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_GUI=OFF; \
	fi
	cmake --build $(FUZZ_BUILD) --target fuzzers
	@bash fuzz/run-all.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

asan: deps
	@if [ ! -f $(ASAN_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON; \
	fi
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j2

# make install PREFIX=/opt/korvane installs elsewhere than the configured prefix (/usr/local).
install: all
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Debian packages korvane and korvane-gui, built for /usr in their own build folder, then
# installed into a scratch root and checked (the installed programs run, lintian finds no error).
deb: deps
	@if [ ! -f $(DEB_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	    -DKORVANE_TESTS=OFF; \
	fi
	cmake --build $(DEB_BUILD)
	rm -f $(DEB_BUILD)/packages/*.deb
	cd $(DEB_BUILD) && cpack -G DEB
	sh packaging/test-deb.sh $(DEB_BUILD)/packages

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
