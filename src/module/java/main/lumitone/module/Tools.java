package lumitone.module;

import java.io.File;

/** Where the external tools are: on the PATH, or named by LUMI_FFMPEG / LUMI_FFPROBE. */
final class Tools {
    private Tools() {}

    static String ffmpeg() { return find("LUMI_FFMPEG", "ffmpeg"); }

    static String ffprobe() { return find("LUMI_FFPROBE", "ffprobe"); }

    private static String find(String variable, String name) {
        String given = System.getenv(variable);
        if (given != null && !given.isEmpty()) return given;
        String path = System.getenv("PATH");
        if (path == null || path.isEmpty()) path = "/usr/local/bin:/usr/bin:/bin";
        for (String dir : path.split(":")) {
            if (dir.isEmpty()) continue;
            File f = new File(dir, name);
            if (f.isFile() && f.canExecute()) return f.getAbsolutePath();
        }
        return name;
    }
}
