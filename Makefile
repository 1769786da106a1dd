# Entry points. `make run` and `make test` install what they need first.

SHELL := /bin/bash
.DEFAULT_GOAL := help

BUILD     ?= build/app
JOBS      ?= $(shell nproc)
PROFILE   ?= development
CMAKE_GEN := -G Ninja
CI        ?=
FUZZ_SECS ?= 60

# ccache keys objects by paths relative to the checkout, so rebuilds in
# another clone (CI) reuse what this machine compiled before.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 10G

APT_PACKAGES := build-essential cmake ninja-build pkg-config git ca-certificates ccache \
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev zlib1g-dev \
  nlohmann-json3-dev libspdlog-dev libkeyutils-dev keyutils libargon2-dev libsodium-dev \
  libayatana-appindicator3-dev libkeybinder-3.0-dev libnotify-dev libsecret-1-dev gnome-keyring \
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev \
  clang clang-tidy clang-format libclang-rt-14-dev \
  webkit2gtk-driver xvfb xauth dbus dbus-x11 libglib2.0-bin curl xclip postgresql \
  lintian minisign desktop-file-utils appstream bubblewrap xdg-dbus-proxy fonts-noto-color-emoji

.PHONY: help deps apt-deps npm-deps web configure build run install devstack test test-native test-e2e \
  test-chaos test-asan test-tsan test-fuzz test-web test-devstack test-package package bench fmt fmt-check lint clean

help:
	@echo "make run    build and start the app against the devstack"
	@echo "make test   run every test (installs what it needs first)"
	@echo "make deps | build | install | devstack | test-e2e | bench | fmt | lint | clean"

deps: apt-deps npm-deps

# apt-get only runs when a package is missing, so repeated runs are quick.
apt-deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@command -v node >/dev/null || { echo "Node.js 20 or newer is required (https://nodejs.org or your distribution)"; exit 1; }
	@node -e 'const [a,b]=process.versions.node.split(".").map(Number); if (a<20||(a==20&&b<19)) { console.error("Node.js >= 20.19 is required, found "+process.version); process.exit(1) }'

npm-deps: web/node_modules/.installed devstack/node_modules/.installed cmake/sqlcipher/node_modules/.installed

web/node_modules/.installed: web/package-lock.json
	cd web && npm ci --no-audit --no-fund && touch node_modules/.installed
devstack/node_modules/.installed: devstack/package-lock.json
	cd devstack && npm ci --no-audit --no-fund && touch node_modules/.installed
# The SQLCipher package only carries the amalgamation we compile; its own
# install script (a Node addon build) must not run.
cmake/sqlcipher/node_modules/.installed: cmake/sqlcipher/package-lock.json
	cd cmake/sqlcipher && npm ci --ignore-scripts --no-audit --no-fund && touch node_modules/.installed

web: npm-deps
	cd web && BRINDLECOT_PROFILE=$(PROFILE) npm run build

define configure_tree
	cmake -S . -B $(1) $(CMAKE_GEN) -DBRINDLECOT_PROFILE=$(PROFILE) -DBRINDLECOT_WERROR=ON $(2) >/dev/null
endef

configure: deps web
	$(call configure_tree,$(BUILD),)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

devstack: npm-deps
	cd devstack && npm start

# The devstack in the background, the app in front; quitting the app (tray
# "Quit", or Ctrl+C here) stops both. Without a display the app runs under
# Xvfb so the command still works on a server.
run: build
	@set -e; (cd devstack && exec setsid npm start) & dev=$$!; \
	trap 'kill -- -$$dev 2>/dev/null || kill $$dev 2>/dev/null; true' EXIT; sleep 2; \
	if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then ./$(BUILD)/native/brindlecot-desktop; \
	else echo "no display: running under Xvfb"; xvfb-run -a dbus-run-session -- ./$(BUILD)/native/brindlecot-desktop; fi

PREFIX  ?= /usr/local
DESTDIR ?=
# Installs the program, its desktop entry (which registers the
# com.brindlecot.desktop:// link scheme) and its icon.
install: build
	install -Dm755 $(BUILD)/native/brindlecot-desktop $(DESTDIR)$(PREFIX)/bin/brindlecot-desktop
	sed -e 's|@EXEC@|$(PREFIX)/bin/brindlecot-desktop|' -e 's|@SCHEME@|com.brindlecot.desktop|' \
	  packaging/brindlecot-desktop.desktop.in > $(BUILD)/brindlecot-desktop.desktop
	install -Dm644 $(BUILD)/brindlecot-desktop.desktop $(DESTDIR)$(PREFIX)/share/applications/brindlecot-desktop.desktop
	install -Dm644 packaging/icons/brindlecot.png $(DESTDIR)$(PREFIX)/share/icons/hicolor/256x256/apps/brindlecot-desktop.png
	-[ -z "$(DESTDIR)" ] && command -v update-desktop-database >/dev/null && update-desktop-database -q $(PREFIX)/share/applications

test: deps web
	$(MAKE) fmt-check lint test-native test-package test-e2e test-chaos test-asan test-tsan test-fuzz test-web test-devstack

test-native: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The real window under Xvfb, driven through WebKitWebDriver.
test-e2e: configure
	cmake --build $(BUILD) -j $(JOBS)
	BRINDLECOT_BUILD=$(abspath $(BUILD)) e2e/run.sh
	BRINDLECOT_BUILD=$(abspath $(BUILD)) devstack/scripts/with-postgres.sh \
	  sh -c 'E2E_DATABASE_URL="$$POSTGRES_URL" E2E_KEEP_ARTIFACTS=1 e2e/run.sh e2e/frame.test.mjs'

# Outages in the real window: services failing, the app killed, tokens
# running out while offline; nothing queued may be lost.
test-chaos: configure
	cmake --build $(BUILD) -j $(JOBS)
	BRINDLECOT_BUILD=$(abspath $(BUILD)) e2e/run.sh e2e/chaos/*.test.mjs

test-asan: deps web
	$(call configure_tree,build/asan,-DBRINDLECOT_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug)
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: deps web
	$(call configure_tree,build/tsan,-DBRINDLECOT_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath native/tsan.supp) \
	  ctest --output-on-failure -j $(JOBS)

test-fuzz: deps web
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DBRINDLECOT_PROFILE=$(PROFILE) \
	  -DBRINDLECOT_FUZZ=ON -DBRINDLECOT_SANITIZE=address -DBRINDLECOT_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target headless_fuzz stream_fuzz search_fuzz
	mkdir -p build/fuzz/corpus && cp -n fuzz/corpus/* build/fuzz/corpus/ 2>/dev/null || true
	./build/fuzz/fuzz/headless_fuzz -max_total_time=$(FUZZ_SECS) -max_len=4096 -print_final_stats=1 build/fuzz/corpus
	mkdir -p build/fuzz/stream_corpus && cp -n fuzz/stream_corpus/* build/fuzz/stream_corpus/ 2>/dev/null || true
	./build/fuzz/fuzz/stream_fuzz -max_total_time=$$(( $(FUZZ_SECS) / 2 )) -max_len=8192 -print_final_stats=1 build/fuzz/stream_corpus
	mkdir -p build/fuzz/search_corpus && cp -n fuzz/search_corpus/* build/fuzz/search_corpus/ 2>/dev/null || true
	./build/fuzz/fuzz/search_fuzz -max_total_time=$$(( $(FUZZ_SECS) / 2 )) -max_len=512 -print_final_stats=1 build/fuzz/search_corpus

# The Debian package of the normal build, installed into a throw-away root,
# checked and removed again.
test-package: configure
	cmake --build $(BUILD) -j $(JOBS) --target brindlecot-desktop
	rm -rf $(BUILD)/package && packaging/deb/build.sh $(BUILD) $(BUILD)/package >/dev/null
	packaging/deb/test.sh $(BUILD)/package/*.deb

# The Debian package and the update package from the production profile
# (Debian's hardening flags), in build/. With MINISIGN_SECRET_KEY
# set, the update package gets its detached signature.
PACKAGE_TREE := build/package
package: deps
	cd web && npx tsc -b && BRINDLECOT_PROFILE=production npx vite build --outDir ../$(PACKAGE_TREE)/web --emptyOutDir
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	cmake -S . -B $(PACKAGE_TREE) $(CMAKE_GEN) -DBRINDLECOT_PROFILE=production -DCMAKE_BUILD_TYPE=Release \
	  -DBRINDLECOT_TESTS=OFF -DBRINDLECOT_WEB_DIST=$(abspath $(PACKAGE_TREE))/web \
	  "-DCMAKE_C_FLAGS=$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  "-DCMAKE_CXX_FLAGS=$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$(dpkg-buildflags --get LDFLAGS)" >/dev/null
	cmake --build $(PACKAGE_TREE) -j $(JOBS) --target brindlecot-desktop
	rm -f build/brindlecot-desktop_*.deb build/brindlecot-desktop-*-linux-*
	packaging/deb/build.sh $(PACKAGE_TREE) build

test-web: npm-deps
	cd web && npx tsc -b && npm run lint && npm test

# The devstack's suites on the embedded database, then on a throw-away
# PostgreSQL cluster (each suite in a database of its own).
test-devstack: npm-deps
	cd devstack && npx tsc --noEmit && npm run lint && npm test
	devstack/scripts/with-postgres.sh sh -c 'cd devstack && DEVSTACK_TEST_DATABASE_URL="$$POSTGRES_URL" npm test'

bench: build
	@for b in bench/*/run.sh; do [ -x "$$b" ] && "$$b" $(BUILD); done; true

NATIVE_SOURCES = $$(git ls-files 'native/*.cpp' 'native/*.hpp' 'fuzz/*.cpp' 'bench/*.cpp')

fmt: npm-deps
	clang-format -i $(NATIVE_SOURCES)
	cd web && npm run fmt
	cd devstack && npm run fmt

# Fails on the first file whose layout differs from .clang-format.
fmt-check:
	clang-format --dry-run -Werror $(NATIVE_SOURCES)

# clang-tidy over the program's sources (the build's compile commands; GCC's
# own warning flags are unknown to clang, hence the extra argument), then the
# web client's and the devstack's ESLint and Prettier. Any finding fails.
lint: configure npm-deps
	@log=$(BUILD)/clang-tidy.log; \
	run-clang-tidy -p $(BUILD) -quiet -extra-arg=-Wno-unknown-warning-option \
	  $$(git ls-files 'native/*.cpp' | grep -v '/tests/') >$$log 2>&1; status=$$?; \
	findings=$$(sed 's/\x1b\[[0-9;]*m//g' $$log | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' | sort -u); \
	if [ -n "$$findings" ] || [ $$status -ne 0 ]; then \
	  echo "$$findings"; [ -n "$$findings" ] || tail -20 $$log; echo "clang-tidy: findings above (full log: $$log)"; exit 1; \
	fi; echo "clang-tidy: clean"
	cd web && npm run lint
	cd devstack && npm run lint

clean:
	rm -rf build web/dist
