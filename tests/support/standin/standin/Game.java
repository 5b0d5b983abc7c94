package standin;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.KeyFactory;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.Signature;
import java.security.spec.X509EncodedKeySpec;
import java.util.Base64;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A stand-in for the game in tests. Loaded as the sign-in agent (premain) and
 * started as the main class. It records what it was given into
 * standin-record.json in its working folder, then acts by QV_STANDIN_MODE:
 *   ticket[:ms]   (default) asks the broker for a ticket, checks its signature,
 *                 stays up ms (3000) and exits 0; exits 3 when the check fails
 *   ticket-wait:file  as ticket, but stays up until the file exists (at most
 *                 two minutes), so a test can look at the running game
 *   stay:ms       stays up, then exits 0
 *   exit:code     exits at once with the code
 *   signal:NAME   kills itself with the signal
 *   wait:file     exits 0 once the file exists
 *   crash[:ms]    stays up ms (3000), then crashes the JVM itself (a native
 *                 fault, so it writes its hs_err_pid<pid>.log crash log)
 * Every system property whose name starts with "qv." is recorded as well.
 */
public final class Game {
    private static volatile String agentOptions;

    public static void premain(String options) {
        agentOptions = options;
    }

    public static void main(String[] args) throws Exception {
        Path cwd = Paths.get("").toAbsolutePath();
        record(cwd.resolve("standin-record.json"), cwd, args);
        String mode = System.getenv().getOrDefault("QV_STANDIN_MODE", "ticket");
        String[] parts = mode.split(":", 2);
        String value = parts.length > 1 ? parts[1] : "";
        switch (parts[0]) {
            case "stay":
                Thread.sleep(Long.parseLong(value));
                System.exit(0);
                break;
            case "exit":
                System.exit(Integer.parseInt(value));
                break;
            case "signal":
                long pid = ProcessHandle.current().pid();
                new ProcessBuilder("kill", "-" + value, Long.toString(pid)).inheritIO().start().waitFor();
                Thread.sleep(10000);
                System.exit(0);
                break;
            case "crash":
                Thread.sleep(value.isEmpty() ? 3000 : Long.parseLong(value));
                java.lang.reflect.Field field = Class.forName("sun.misc.Unsafe").getDeclaredField("theUnsafe");
                field.setAccessible(true);
                Object unsafe = field.get(null);
                unsafe.getClass().getMethod("putAddress", long.class, long.class).invoke(unsafe, 0L, 0L);
                System.exit(0);
                break;
            case "wait":
                while (!Files.exists(Paths.get(value))) Thread.sleep(50);
                System.exit(0);
                break;
            case "ticket-wait":
                checkTicket(cwd, args);
                long until = System.nanoTime() + 120_000_000_000L;
                while (!Files.exists(Paths.get(value)) && System.nanoTime() < until) Thread.sleep(50);
                System.exit(0);
                break;
            default:
                checkTicket(cwd, args);
                Thread.sleep(value.isEmpty() ? 3000 : Long.parseLong(value));
                System.exit(0);
        }
    }

    /** Gets a ticket and records the outcome; exits 3 when it is refused. */
    private static void checkTicket(Path cwd, String[] args) throws Exception {
        String outcome;
        boolean ok = false;
        try {
            outcome = ticket(args);
            ok = outcome.startsWith("ok ");
        } catch (Exception e) {
            outcome = "failed " + e;
        }
        Files.write(cwd.resolve("standin-ticket.txt"), outcome.getBytes(StandardCharsets.UTF_8));
        System.out.println("stand-in game: " + (ok ? "ticket checked" : "ticket refused"));
        if (!ok) System.exit(3);
    }

    private static String ticket(String[] args) throws Exception {
        String broker = System.getenv("QUORVALE_BROKER_URL");
        String key = System.getenv("QUORVALE_BROKER_KEY");
        String serverId = System.getenv().getOrDefault("QV_STANDIN_SERVER_ID", "quorvale-embercrest");
        String uuid = hyphenate(argument(args, "--uuid"));
        byte[] random = new byte[32];
        new SecureRandom().nextBytes(random);
        StringBuilder challenge = new StringBuilder();
        for (byte b : random) challenge.append(String.format("%02x", b & 0xff));
        String body = "{\"challenge\":\"" + challenge + "\",\"uuid\":\"" + uuid + "\",\"serverId\":\"" + serverId + "\"}";
        HttpURLConnection post = (HttpURLConnection) new URL(broker + "/proof").openConnection();
        post.setRequestMethod("POST");
        post.setDoOutput(true);
        post.setRequestProperty("Authorization", "Bearer " + key);
        post.setRequestProperty("Content-Type", "application/json");
        try (OutputStream out = post.getOutputStream()) {
            out.write(body.getBytes(StandardCharsets.UTF_8));
        }
        if (post.getResponseCode() != 200) return "failed broker status " + post.getResponseCode();
        String reply = read(post.getInputStream());
        String ticketId = field(reply, "ticketId");
        String signature = field(reply, "signature");
        // The game server's side of the check: the key the service received.
        String authBase = agentOptions.replaceFirst("/api/yggdrasil/$", "");
        HttpURLConnection get = (HttpURLConnection) new URL(authBase + "/api/launcher/v1/launch/tickets/" + ticketId).openConnection();
        if (get.getResponseCode() != 200) return "failed ticket lookup " + get.getResponseCode();
        String publicKeyText = field(read(get.getInputStream()), "publicKey");
        PublicKey publicKey = KeyFactory.getInstance("Ed25519")
                .generatePublic(new X509EncodedKeySpec(Base64.getDecoder().decode(publicKeyText)));
        Signature verifier = Signature.getInstance("Ed25519");
        verifier.initVerify(publicKey);
        verifier.update((ticketId + "\n" + serverId + "\n" + uuid + "\n" + challenge).getBytes(StandardCharsets.UTF_8));
        if (!verifier.verify(Base64.getDecoder().decode(signature))) return "failed signature";
        return "ok " + ticketId;
    }

    private static String argument(String[] args, String name) {
        for (int i = 0; i + 1 < args.length; i++) if (args[i].equals(name)) return args[i + 1];
        return "";
    }

    private static String hyphenate(String uuid) {
        if (uuid.length() != 32) return uuid;
        return uuid.substring(0, 8) + "-" + uuid.substring(8, 12) + "-" + uuid.substring(12, 16) + "-"
                + uuid.substring(16, 20) + "-" + uuid.substring(20);
    }

    private static String field(String json, String name) {
        Matcher m = Pattern.compile("\"" + name + "\"\\s*:\\s*\"([^\"]*)\"").matcher(json);
        return m.find() ? m.group(1) : "";
    }

    private static String read(InputStream in) throws Exception {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        in.transferTo(out);
        return out.toString(StandardCharsets.UTF_8);
    }

    private static void record(Path file, Path cwd, String[] args) throws Exception {
        StringBuilder json = new StringBuilder("{\"cwd\":").append(quote(cwd.toString()));
        json.append(",\"agent\":").append(agentOptions == null ? "null" : quote(agentOptions));
        json.append(",\"args\":[");
        for (int i = 0; i < args.length; i++) json.append(i == 0 ? "" : ",").append(quote(args[i]));
        json.append("],\"env\":{");
        boolean first = true;
        for (Map.Entry<String, String> e : new TreeMap<>(System.getenv()).entrySet()) {
            json.append(first ? "" : ",").append(quote(e.getKey())).append(':').append(quote(e.getValue()));
            first = false;
        }
        json.append("},\"properties\":{");
        first = true;
        for (String name : new String[] {"java.library.path", "legacyClassPath.file", "stdout.encoding",
                "jna.nosys", "authlibinjector.noLogFile", "authlibinjector.noShowServerName"}) {
            String v = System.getProperty(name);
            json.append(first ? "" : ",").append(quote(name)).append(':').append(v == null ? "null" : quote(v));
            first = false;
        }
        for (String name : new TreeMap<>(System.getProperties()).keySet().stream().map(Object::toString)
                .filter(n -> n.startsWith("qv.")).toArray(String[]::new)) {
            json.append(',').append(quote(name)).append(':').append(quote(System.getProperty(name)));
        }
        json.append("},\"maxMemory\":").append(Runtime.getRuntime().maxMemory()).append('}');
        Path temp = file.resolveSibling(file.getFileName() + ".tmp");
        Files.write(temp, json.toString().getBytes(StandardCharsets.UTF_8));
        Files.move(temp, file, java.nio.file.StandardCopyOption.ATOMIC_MOVE, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
    }

    private static String quote(String s) {
        StringBuilder out = new StringBuilder("\"");
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '"' || c == '\\') out.append('\\').append(c);
            else if (c < 0x20) out.append(String.format("\\u%04x", (int) c));
            else out.append(c);
        }
        return out.append('"').toString();
    }
}
