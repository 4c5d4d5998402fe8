package lumitone.module;

import java.io.IOException;
import java.nio.file.ClosedWatchServiceException;
import java.nio.file.FileSystems;
import java.nio.file.FileVisitOption;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.StandardWatchEventKinds;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * The user's music: the folders it lives in, the index kept in the module's
 * folder, and the rescans that keep both current while the module runs.
 */
public final class Library {
    public final List<Path> roots;
    private final Path indexFile;
    private volatile Snapshot current = Snapshot.empty();
    private final Object scanLock = new Object();
    private volatile boolean rescanWanted;
    private WatchService watcher;
    private Thread scanner;
    private final Set<Path> watched = new HashSet<>();

    public Library(Path home, List<Path> roots) {
        this.roots = List.copyOf(roots);
        this.indexFile = home.resolve("index.bin");
    }

    private final java.util.concurrent.CountDownLatch loaded = new java.util.concurrent.CountDownLatch(1);

    /**
     * The current state. Until the saved index has been read (a moment after the
     * port line on a warm start) callers wait for it.
     */
    public Snapshot snapshot() {
        try {
            loaded.await(60, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return current;
    }

    /** Serves the given state until the next scan (for tests and benchmarks). */
    void use(Snapshot snapshot) {
        current = snapshot;
        loaded.countDown();
    }

    /** The music folders: LUMI_MUSIC_DIRS (colon-separated), else the XDG music folder. */
    public static List<Path> defaultRoots(Map<String, String> env) {
        List<Path> roots = new ArrayList<>();
        String dirs = env.get("LUMI_MUSIC_DIRS");
        if (dirs != null && !dirs.isBlank()) {
            for (String d : dirs.split(":")) if (!d.isBlank()) roots.add(Path.of(d).toAbsolutePath().normalize());
            return roots;
        }
        roots.add(xdgMusic(env));
        return roots;
    }

    /** The folder `xdg-user-dir MUSIC` names: user-dirs.dirs, else ~/Music. */
    static Path xdgMusic(Map<String, String> env) {
        String home = env.getOrDefault("HOME", System.getProperty("user.home"));
        String config = env.get("XDG_CONFIG_HOME");
        Path dirs = (config != null && !config.isEmpty() ? Path.of(config) : Path.of(home, ".config")).resolve("user-dirs.dirs");
        try {
            for (String line : Files.readAllLines(dirs)) {
                line = line.trim();
                if (!line.startsWith("XDG_MUSIC_DIR=")) continue;
                String value = line.substring("XDG_MUSIC_DIR=".length()).trim();
                if (value.length() >= 2 && value.startsWith("\"") && value.endsWith("\"")) value = value.substring(1, value.length() - 1);
                value = value.replace("\\\"", "\"");
                if (value.startsWith("$HOME")) value = home + value.substring(5);
                if (value.startsWith("/") && !Path.of(value).equals(Path.of(home))) return Path.of(value).normalize();
            }
        } catch (IOException | RuntimeException ignored) {
            // No user-dirs file: the default below.
        }
        return Path.of(home, "Music");
    }

    /** Puts the saved index in place without touching the music files. */
    public void loadIndex() {
        IndexFile.Content content = IndexFile.load(indexFile);
        use(new Snapshot(content.entries, content.playlists));
    }

    /**
     * Walks the folders: files whose size and modification time are those of the
     * index keep their entry; new and changed files are read; missing ones drop
     * out. Saves the index when anything changed.
     */
    public void scan() {
        synchronized (scanLock) {
            rescanWanted = false;
            Snapshot before = current;
            Map<String, Entry> known = before.byPath();
            boolean cold = before.entries.isEmpty();
            List<Entry> found = new ArrayList<>();
            List<String> playlists = new ArrayList<>();
            Set<String> lrc = new HashSet<>();
            Set<String> ids = new HashSet<>();
            boolean[] changed = {false};
            long[] published = {System.nanoTime()};
            for (Path root : roots) {
                if (!present(root)) {
                    // A drive not mounted now: its tracks stay listed (they fail to
                    // play with a retryable error) rather than being read again later.
                    for (Entry e : before.entries) {
                        if (Path.of(e.path).startsWith(root) && ids.add(e.id)) found.add(e);
                    }
                    continue;
                }
                try {
                    Files.walkFileTree(root, EnumSet.of(FileVisitOption.FOLLOW_LINKS), 64, new SimpleFileVisitor<>() {
                        @Override
                        public FileVisitResult preVisitDirectory(Path dir, BasicFileAttributes attrs) {
                            if (!dir.equals(root) && dir.getFileName().toString().startsWith(".")) return FileVisitResult.SKIP_SUBTREE;
                            watch(dir);
                            return FileVisitResult.CONTINUE;
                        }

                        @Override
                        public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) {
                            if (!attrs.isRegularFile()) return FileVisitResult.CONTINUE;
                            String name = file.getFileName().toString();
                            if (name.startsWith(".")) return FileVisitResult.CONTINUE;
                            String lower = name.toLowerCase(Locale.ROOT);
                            if (lower.endsWith(".lrc")) {
                                lrc.add(withoutExtension(file.toString()));
                                return FileVisitResult.CONTINUE;
                            }
                            if (Playlists.isPlaylist(lower)) {
                                playlists.add(file.toString());
                                return FileVisitResult.CONTINUE;
                            }
                            String format = Tags.format(name);
                            if (format == null) return FileVisitResult.CONTINUE;
                            String path = file.toString();
                            long size = attrs.size();
                            long modified = attrs.lastModifiedTime().toMillis();
                            Entry old = known.get(path);
                            Entry entry;
                            if (old != null && old.size == size && old.modified == modified) {
                                entry = old;
                            } else {
                                entry = read(root, file, format, size, modified);
                                changed[0] = true;
                                if (entry == null) return FileVisitResult.CONTINUE;
                                if (old != null) entry.id = old.id;
                            }
                            if (!ids.add(entry.id)) {
                                // The same relative path under two music folders. (The
                                // entry may be shared with the published state: a copy.)
                                entry = entry.copy();
                                entry.id = "lc:" + Text.hash(path, 16);
                                ids.add(entry.id);
                                changed[0] = true;
                            }
                            found.add(entry);
                            // A first scan shows what it has so far, so a new library
                            // is usable before the whole of it has been read.
                            if (cold && System.nanoTime() - published[0] > 1_000_000_000L) {
                                use(new Snapshot(found, playlists));
                                published[0] = System.nanoTime();
                            }
                            return FileVisitResult.CONTINUE;
                        }

                        @Override
                        public FileVisitResult visitFileFailed(Path file, IOException e) {
                            return FileVisitResult.CONTINUE;
                        }
                    });
                } catch (IOException ignored) {
                    // An unreadable folder contributes nothing this time.
                }
            }
            for (int i = 0; i < found.size(); i++) {
                Entry e = found.get(i);
                boolean has = e.embeddedLyrics || lrc.contains(withoutExtension(e.path));
                if (has != e.hasLyrics) {
                    // Entries are shared with the published snapshot: change a copy.
                    Entry copy = e.copy();
                    copy.hasLyrics = has;
                    found.set(i, copy);
                    changed[0] = true;
                }
            }
            if (found.size() != before.entries.size() || !playlists.equals(before.playlists)) changed[0] = true;
            // Unchanged, the published state (and its word index) stays.
            Snapshot next = before;
            if (changed[0] || before.entries.isEmpty()) {
                next = new Snapshot(found, playlists);
                use(next);
            } else {
                loaded.countDown();
            }
            if (changed[0] || !Files.exists(indexFile)) {
                try {
                    // In library order: the next start's sort is then one pass.
                    IndexFile.save(indexFile, next.entries, next.playlists);
                } catch (IOException ignored) {
                    // The index is a cache: the next scan writes it again.
                }
            }
        }
    }

    /** A music folder that is there and not empty (an unmounted drive leaves an empty one). */
    static boolean present(Path root) {
        if (!Files.isDirectory(root)) return false;
        try (var list = Files.list(root)) {
            return list.findAny().isPresent();
        } catch (IOException e) {
            return false;
        }
    }

    static String withoutExtension(String path) {
        int dot = path.lastIndexOf('.');
        int slash = path.lastIndexOf('/');
        return dot > slash ? path.substring(0, dot) : path;
    }

    /** A new entry for a file, or null when it is not audio that can be read. */
    static Entry read(Path root, Path file, String format, long size, long modified) {
        Tags tags;
        try {
            tags = Tags.read(file, false);
            if (tags.duration <= 0) tags = merge(tags, Probe.read(file));
        } catch (IOException e) {
            try {
                tags = Probe.read(file);
            } catch (IOException unreadable) {
                return null;
            }
        }
        Entry entry = new Entry();
        entry.path = file.toString();
        entry.rel = root.relativize(file).toString().replace('\\', '/');
        entry.id = "lc:" + Text.hash(entry.rel, 16);
        entry.size = size;
        entry.modified = modified;
        entry.format = format;
        entry.fill(tags);
        return entry;
    }

    /** Our own tags with the duration ffprobe found. */
    private static Tags merge(Tags own, Tags probed) {
        own.duration = probed.duration;
        return own;
    }

    // ---- keeping current while running ----

    private synchronized void watch(Path dir) {
        try {
            if (watcher == null) watcher = FileSystems.getDefault().newWatchService();
            if (watched.add(dir)) {
                dir.register(watcher, StandardWatchEventKinds.ENTRY_CREATE, StandardWatchEventKinds.ENTRY_DELETE,
                        StandardWatchEventKinds.ENTRY_MODIFY);
            }
        } catch (IOException | UnsupportedOperationException ignored) {
            // Out of inotify watches: the periodic rescan still finds the change.
        }
    }

    /**
     * Reads the saved index unless that is done, then scans, and scans again after
     * every change on disk (settled for a moment) and every few minutes.
     */
    public void keepCurrent(long settleMillis, long periodMillis) {
        scanner = new Thread(() -> {
            if (loaded.getCount() > 0) loadIndex();
            current.index();  // the first search need not build it
            boolean due = true;
            long lastScan = 0;
            for (;;) {
                try {
                    if (due || rescanWanted || System.currentTimeMillis() - lastScan > periodMillis) {
                        due = false;
                        lastScan = System.currentTimeMillis();
                        scan();
                        current.index();
                    }
                    WatchService w;
                    synchronized (this) { w = watcher; }
                    if (w == null) {
                        Thread.sleep(settleMillis);
                        continue;
                    }
                    WatchKey key = w.poll(settleMillis, TimeUnit.MILLISECONDS);
                    if (key != null) {
                        due = true;
                        settle(key);
                        // Let a copy in progress settle, collecting the rest of its events.
                        for (WatchKey more; (more = w.poll(settleMillis, TimeUnit.MILLISECONDS)) != null;) settle(more);
                    }
                } catch (InterruptedException | ClosedWatchServiceException e) {
                    return;
                } catch (RuntimeException e) {
                    // One bad walk must not end the watching: the next turn tries again.
                }
            }
        }, "library-scan");
        scanner.setDaemon(true);
        scanner.setPriority(Thread.MIN_PRIORITY);
        scanner.start();
    }

    /** Takes a key's events; a folder that is gone is forgotten, so it is watched again if it comes back. */
    private synchronized void settle(WatchKey key) {
        key.pollEvents();
        if (!key.reset()) watched.remove((Path) key.watchable());
    }

    /** Stops watching (tests; the module itself runs until its process ends). */
    public void close() {
        if (scanner != null) scanner.interrupt();
        synchronized (this) {
            try {
                if (watcher != null) watcher.close();
            } catch (IOException ignored) {
                // Closing anyway.
            }
        }
    }

    /** Asks the scanner for a rescan at its next turn. */
    public void rescanSoon() { rescanWanted = true; }
}
