import lumitone.module.Module;

// Entry point of the music module. The host starts it with its own folder as the
// last argument and the per-run token as the first line of standard input.
public final class MainKt {
    private MainKt() {}

    public static void main(String[] args) throws Exception {
        System.exit(Module.run(args, System.in, System.out));
    }
}
