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
    private volatile List<Path> roots;
    /** The folders came from LUMI_MUSIC_DIRS: the host cannot change them. */
    private final boolean fromEnv;
    /** Grows with every change of the folders; a walk of older folders stops early. */
    private final java.util.concurrent.atomic.AtomicLong rootsVersion = new java.util.concurrent.atomic.AtomicLong();
    private final Path indexFile;
    public final Plays plays;
    /** The index was read in an older form: the next scan saves it in the current one. */
    private volatile boolean resave;
    // Progress of the walk that is running (or of the last one).
    private volatile boolean scanning;
    private final java.util.concurrent.atomic.AtomicInteger scanned = new java.util.concurrent.atomic.AtomicInteger();
    private final Set<Path> walked = java.util.concurrent.ConcurrentHashMap.newKeySet();
    private volatile Snapshot current = Snapshot.empty();
    private final Object scanLock = new Object();
    private volatile boolean rescanWanted;
    private WatchService watcher;
    private Thread scanner;
    private final Set<Path> watched = new HashSet<>();

    public Library(Path home, List<Path> roots) { this(home, roots, false); }

    public Library(Path home, List<Path> roots, boolean fromEnv) {
        this.roots = distinct(roots);
        this.fromEnv = fromEnv;
        this.indexFile = home.resolve("index.bin");
        this.plays = Plays.open(home);
    }

    private static List<Path> distinct(List<Path> roots) {
        List<Path> out = new ArrayList<>();
        for (Path r : roots) {
            Path n = r.toAbsolutePath().normalize();
            if (!out.contains(n)) out.add(n);
        }
        return List.copyOf(out);
    }

    /** The music folders now. */
    public List<Path> roots() { return roots; }

    public boolean fromEnv() { return fromEnv; }

    /**
     * Makes these the music folders while running (unless LUMI_MUSIC_DIRS set
     * them): the tracks of folders no longer listed drop out at once, and a walk
     * starts, which lists the tracks of an added folder as it reads them.
     */
    public void setRoots(List<Path> given) {
        if (fromEnv) return;
        List<Path> next = distinct(given);
        synchronized (this) {
            if (next.equals(roots)) {
                rescanSoon();
                return;
            }
            roots = next;
            rootsVersion.incrementAndGet();
        }
        Snapshot s = snapshot();
        List<Entry> kept = new ArrayList<>(s.entries.size());
        for (Entry e : s.entries) if (under(e.path, next)) kept.add(e);
        if (kept.size() != s.entries.size()) use(new Snapshot(kept, keptPlaylists(s.playlists, next)));
        rescanSoon();
    }

    private static List<String> keptPlaylists(List<String> playlists, List<Path> roots) {
        List<String> out = new ArrayList<>();
        for (String p : playlists) if (under(p, roots)) out.add(p);
        return out;
    }

    /** Whether a file path lies in one of the folders. */
    static boolean under(String path, List<Path> roots) {
        for (Path r : roots) if (under(path, r)) return true;
        return false;
    }

    static boolean under(String path, Path root) {
        String r = root.toString();
        if (r.equals("/")) return path.startsWith("/");
        return path.startsWith(r) && path.length() > r.length() && path.charAt(r.length()) == '/';
    }

    /** The status object of the library: its folders, their tracks and the walk's progress. */
    public Map<String, Object> status() {
        Snapshot s = snapshot();
        List<Path> now = roots;
        int[] counts = new int[now.size()];
        for (Entry e : s.entries) {
            for (int i = 0; i < counts.length; i++) if (under(e.path, now.get(i))) counts[i]++;
        }
        boolean wanted = rescanWanted;
        boolean running = scanning || wanted;
        List<Object> folders = new ArrayList<>();
        for (int i = 0; i < counts.length; i++) {
            Path r = now.get(i);
            folders.add(Json.obj("path", r.toString(), "tracks", counts[i], "present", present(r),
                    "scanning", wanted && !scanning || scanning && !walked.contains(r)));
        }
        return Json.obj("folders", folders, "fromEnv", fromEnv, "scanning", running, "tracks", s.entries.size(),
                "scanned", scanned.get());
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
    public static List<Path> defaultRoots(Map<String, String> env) { return defaultRoots(env, List.of()); }

    /**
     * The music folders: LUMI_MUSIC_DIRS (colon-separated) when set, else the ones
     * the host chose (when any), else the XDG music folder.
     */
    public static List<Path> defaultRoots(Map<String, String> env, List<Path> chosen) {
        List<Path> roots = new ArrayList<>();
        if (fromEnv(env)) {
            for (String d : env.get("LUMI_MUSIC_DIRS").split(":")) if (!d.isBlank()) roots.add(Path.of(d).toAbsolutePath().normalize());
            return roots;
        }
        if (!chosen.isEmpty()) return distinct(chosen);
        roots.add(xdgMusic(env));
        return roots;
    }

    public static boolean fromEnv(Map<String, String> env) {
        String dirs = env.get("LUMI_MUSIC_DIRS");
        return dirs != null && !dirs.isBlank();
    }

    /** Absolute paths of a JSON array (the host's folder list); null when it is not one. */
    public static List<Path> paths(Object value) {
        if (!(value instanceof List)) return null;
        List<Path> out = new ArrayList<>();
        for (Object o : Json.array(value)) {
            if (!(o instanceof String) || !((String) o).startsWith("/")) return null;
            try {
                out.add(Path.of((String) o).normalize());
            } catch (IllegalArgumentException e) {
                return null;
            }
        }
        return out;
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
        resave = content.old;
        use(new Snapshot(content.entries, content.playlists));
    }

    /**
     * Walks the folders: files whose size and modification time are those of the
     * index keep their entry; new and changed files are read; missing ones drop
     * out. Saves the index when anything changed.
     */
    public void scan() {
        synchronized (scanLock) {
            try {
                walk();
            } finally {
                // Only once the new state is published and saved.
                scanning = false;
            }
        }
    }

    /** One walk of every folder (the scan lock held). */
    private void walk() {
        rescanWanted = false;
        long version = rootsVersion.get();
        List<Path> now = roots;
        Snapshot before = current;
        Map<String, Entry> known = before.byPath();
        List<Entry> found = new ArrayList<>();
        List<String> playlists = new ArrayList<>();
        Set<String> lrc = new HashSet<>();
        Set<String> ids = new HashSet<>();
        boolean[] changed = {false};
        // When the last partial state was published, and how long making it took.
        long[] published = {0, 0};
        // Folders with nothing listed yet are walked first and shown as they are
        // read; the others are only compared with what is listed.
        List<Path> order = new ArrayList<>();
        for (Path root : now) if (!listsAny(before, root)) order.add(root);
        List<Path> fresh = List.copyOf(order);
        for (Path root : now) if (!order.contains(root)) order.add(root);
        long nowSeconds = System.currentTimeMillis() / 1000;
        walked.clear();
        scanned.set(0);
        scanning = true;
        try {
            for (int r = 0; r < order.size(); r++) {
                Path root = order.get(r);
                List<Path> later = order.subList(r + 1, order.size());
                if (insideAnother(root, now)) {
                    walked.add(root);  // its files come with the folder around it
                    continue;
                }
                if (!present(root)) {
                    // A drive not mounted now: its tracks stay listed (they fail to
                    // play with a retryable error) rather than being read again later.
                    for (Entry e : before.entries) {
                        if (under(e.path, root) && ids.add(e.id)) found.add(e);
                    }
                    walked.add(root);
                    continue;
                }
                boolean progressive = fresh.contains(root);
                boolean[] stopped = {false};
                try {
                    Files.walkFileTree(root, EnumSet.of(FileVisitOption.FOLLOW_LINKS), 64, new SimpleFileVisitor<>() {
                        @Override
                        public FileVisitResult preVisitDirectory(Path dir, BasicFileAttributes attrs) {
                            if (rootsVersion.get() != version) {
                                stopped[0] = true;
                                return FileVisitResult.TERMINATE;
                            }
                            if (!dir.equals(root) && dir.getFileName().toString().startsWith(".")) return FileVisitResult.SKIP_SUBTREE;
                            watch(dir);
                            return FileVisitResult.CONTINUE;
                        }

                        @Override
                        public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) {
                            if (rootsVersion.get() != version) {
                                stopped[0] = true;
                                return FileVisitResult.TERMINATE;
                            }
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
                            scanned.incrementAndGet();
                            String path = file.toString();
                            long size = attrs.size();
                            long modified = attrs.lastModifiedTime().toMillis();
                            Entry old = known.get(path);
                            Entry entry;
                            if (old != null && old.size == size && old.modified == modified && !old.gainsUnread) {
                                entry = old;
                            } else {
                                entry = read(root, file, format, size, modified);
                                changed[0] = true;
                                if (entry == null) return FileVisitResult.CONTINUE;
                                entry.added = old != null ? old.added : nowSeconds;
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
                            // A new folder shows what it has so far: its first track at
                            // once, then every second (less often while making the state
                            // costs more than a fifth of the walk's time).
                            if (progressive) {
                                long t = System.nanoTime();
                                long wait = published[0] == 0 ? 0 : Math.max(1_000_000_000L, 4 * published[1]);
                                if (t - published[0] > wait) {
                                    publishPartial(before, found, playlists, later);
                                    published[0] = System.nanoTime();
                                    published[1] = published[0] - t;
                                }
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
                // The folders changed meanwhile: the next walk (already asked for) starts over.
                if (stopped[0]) return;
                walked.add(root);
            }
        } finally {
            walked.addAll(now);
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
        if (rootsVersion.get() != version) return;
        // Unchanged, the published state (and its word index) stays.
        Snapshot next = before;
        if (changed[0] || before.entries.isEmpty() || current != before) {
            next = new Snapshot(found, playlists);
            use(next);
        } else {
            loaded.countDown();
        }
        if (changed[0] || resave || !Files.exists(indexFile)) {
            try {
                // In library order: the next start's sort is then one pass.
                IndexFile.save(indexFile, next.entries, next.playlists);
                resave = false;
            } catch (IOException ignored) {
                // The index is a cache: the next scan writes it again.
            }
        }
    }

    /** What has been read so far, with the listed tracks of the folders still to walk. */
    private void publishPartial(Snapshot before, List<Entry> found, List<String> playlists, List<Path> later) {
        List<Entry> list = new ArrayList<>(found);
        for (Entry e : before.entries) if (under(e.path, later)) list.add(e);
        List<String> lists = new ArrayList<>(playlists);
        for (String p : before.playlists) if (under(p, later)) lists.add(p);
        use(new Snapshot(list, lists));
    }

    private static boolean listsAny(Snapshot s, Path root) {
        for (Entry e : s.entries) if (under(e.path, root)) return true;
        return false;
    }

    private static boolean insideAnother(Path root, List<Path> roots) {
        for (Path other : roots) if (!other.equals(root) && root.startsWith(other)) return true;
        return false;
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
        } catch (IOException e) {
            tags = null;
        }
        if (tags == null || tags.duration <= 0) {
            try {
                Tags probed = Probe.read(file);
                tags = tags == null ? probed : merge(tags, probed);
            } catch (IOException unreadable) {
                // Neither could read it: no tags at all is not audio; tags without
                // readable audio are listed with an unknown length (0), never a guessed one.
                if (tags == null) return null;
                tags.duration = 0;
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
            // The first search need not build the word index; the views' orders are
            // made after the first walk, off a warm start's way (a view asked for
            // sooner makes the order it needs).
            current.index();
            boolean due = true;
            long lastScan = 0;
            for (;;) {
                try {
                    if (due || rescanWanted || System.currentTimeMillis() - lastScan > periodMillis) {
                        due = false;
                        lastScan = System.currentTimeMillis();
                        scan();
                        warmSoon(current);
                    }
                    WatchService w;
                    synchronized (this) { w = watcher; }
                    // Short turns, so an asked-for walk (new folders) starts at once.
                    if (w == null) {
                        Thread.sleep(Math.min(settleMillis, 100));
                        continue;
                    }
                    WatchKey key = w.poll(Math.min(settleMillis, 100), TimeUnit.MILLISECONDS);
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

    /**
     * Makes a state's word index and view orders on a thread of their own, so the
     * scanner is free for the next walk (a folder added right after); a state
     * replaced meanwhile is left unfinished.
     */
    private void warmSoon(Snapshot s) {
        if (warmer == null) {
            warmer = new Thread(() -> {
                try {
                    for (;;) {
                        Snapshot next = warmQueue.take();
                        // A walk asked for or running comes first: it warms again when done.
                        java.util.function.BooleanSupplier stale = () -> current != next || rescanWanted || scanning;
                        if (stale.getAsBoolean()) continue;
                        next.index();
                        next.views().warm(stale);
                        if (!stale.getAsBoolean() && next != compacted) {
                            // The state before this one, its orders and the walk's
                            // leftovers are garbage now, most of it already in the old
                            // generation: one full collection here gives that memory
                            // back (the runtime's heap-free ratios shrink the heap), where
                            // otherwise the heap would stay at its largest. Once per new
                            // state, so an unchanged rescan costs no collection.
                            compacted = next;
                            System.gc();
                        }
                    }
                } catch (InterruptedException e) {
                    // Closing.
                }
            }, "library-warm");
            warmer.setDaemon(true);
            warmer.setPriority(Thread.MIN_PRIORITY);
            warmer.start();
        }
        warmQueue.offer(s);
    }

    private volatile Thread warmer;
    /** The last state after which the heap was compacted (warmer thread only). */
    private Snapshot compacted;
    private final java.util.concurrent.BlockingQueue<Snapshot> warmQueue = new java.util.concurrent.LinkedBlockingQueue<>();

    /** Takes a key's events; a folder that is gone is forgotten, so it is watched again if it comes back. */
    private synchronized void settle(WatchKey key) {
        key.pollEvents();
        if (!key.reset()) watched.remove((Path) key.watchable());
    }

    /** Stops watching (tests; the module itself runs until its process ends). */
    public void close() {
        if (scanner != null) scanner.interrupt();
        if (warmer != null) warmer.interrupt();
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
