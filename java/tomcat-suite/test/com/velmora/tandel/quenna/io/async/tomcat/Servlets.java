package com.velmora.tandel.quenna.io.async.tomcat;

import jakarta.servlet.AsyncContext;
import jakarta.servlet.ReadListener;
import jakarta.servlet.ServletInputStream;
import jakarta.servlet.ServletOutputStream;
import jakarta.servlet.WriteListener;
import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.zip.CRC32;
import org.apache.catalina.Context;
import org.apache.catalina.Wrapper;
import org.apache.catalina.startup.Tomcat;

/**
 * The servlets the suite talks to. Every body is checkable: downloads are {@link #pattern} bytes of a
 * seed, uploads are answered with their length and CRC-32 ({@link #digest}).
 */
final class Servlets {
    private Servlets() {
    }

    /** The bytes of a download: {@code size} pseudo-random bytes of {@code seed}. */
    static byte[] pattern(int size, long seed) {
        byte[] bytes = new byte[size];
        new Random(seed).nextBytes(bytes);
        return bytes;
    }

    /** What an upload is answered with. */
    static String digest(long length, long crc) {
        return length + " " + Long.toHexString(crc);
    }

    static String digest(byte[] body) {
        CRC32 crc = new CRC32();
        crc.update(body);
        return digest(body.length, crc.getValue());
    }

    static void install(Context context, ExecutorService completer) {
        add(context, "bytes", new Bytes(), false);
        add(context, "upload", new Upload(), false);
        add(context, "async", new Async(completer), true);
        add(context, "nonblocking", new NonBlocking(), true);
    }

    private static void add(Context context, String name, HttpServlet servlet, boolean async) {
        Wrapper wrapper = Tomcat.addServlet(context, name, servlet);
        wrapper.setAsyncSupported(async);
        context.addServletMapping("/" + name, name);
    }

    private static int size(HttpServletRequest request) {
        return Integer.parseInt(request.getParameter("size"));
    }

    private static long seed(HttpServletRequest request) {
        return Long.parseLong(request.getParameter("seed"));
    }

    /**
     * {@code GET /bytes?size=N&seed=S[&chunked]}: the pattern, with a Content-Length, or chunked (the
     * response is flushed before its length is known).
     */
    private static final class Bytes extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doGet(HttpServletRequest request, HttpServletResponse response) throws IOException {
            byte[] body = pattern(size(request), seed(request));
            response.setContentType("application/octet-stream");
            ServletOutputStream out = response.getOutputStream();
            if (request.getParameter("chunked") != null) {
                int half = body.length / 2;
                out.write(body, 0, half);
                out.flush();
                out.write(body, half, body.length - half);
            } else {
                response.setContentLength(body.length);
                out.write(body);
            }
        }
    }

    /** {@code POST /upload}: reads the body with a blocking stream and answers its digest. */
    private static final class Upload extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doPost(HttpServletRequest request, HttpServletResponse response) throws IOException {
            CRC32 crc = new CRC32();
            long length = 0;
            byte[] chunk = new byte[8192];
            InputStream in = request.getInputStream();
            for (int n; (n = in.read(chunk)) >= 0; ) {
                crc.update(chunk, 0, n);
                length += n;
            }
            text(response, digest(length, crc.getValue()));
        }
    }

    private static void text(HttpServletResponse response, String text) throws IOException {
        byte[] body = text.getBytes(StandardCharsets.US_ASCII);
        response.setContentType("text/plain");
        response.setContentLength(body.length);
        response.getOutputStream().write(body);
    }

    /** {@code GET /async?size=N&seed=S}: the pattern, written by another thread after startAsync. */
    private static final class Async extends HttpServlet {
        private static final long serialVersionUID = 1L;
        private final transient ExecutorService completer;

        Async(ExecutorService completer) {
            this.completer = completer;
        }

        @Override
        protected void doGet(HttpServletRequest request, HttpServletResponse response) {
            AsyncContext async = request.startAsync();
            int size = size(request);
            long seed = seed(request);
            completer.execute(() -> {
                try {
                    HttpServletResponse asyncResponse = (HttpServletResponse) async.getResponse();
                    asyncResponse.setContentType("application/octet-stream");
                    asyncResponse.setContentLength(size);
                    asyncResponse.getOutputStream().write(pattern(size, seed));
                    async.complete();
                } catch (IOException | IllegalStateException e) {
                    // the client went away and Tomcat ended the exchange itself
                }
            });
        }
    }

    /**
     * {@code POST /nonblocking}: the body read through a ReadListener as it arrives, the digest written
     * through a WriteListener.
     */
    private static final class NonBlocking extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doPost(HttpServletRequest request, HttpServletResponse response) throws IOException {
            AsyncContext async = request.startAsync();
            ServletInputStream in = request.getInputStream();
            in.setReadListener(new Reader(async, in));
        }
    }

    private static final class Reader implements ReadListener {
        private final AsyncContext async;
        private final ServletInputStream in;
        private final CRC32 crc = new CRC32();
        private final byte[] chunk = new byte[8192];
        private long length;

        Reader(AsyncContext async, ServletInputStream in) {
            this.async = async;
            this.in = in;
        }

        @Override
        public void onDataAvailable() throws IOException {
            while (in.isReady()) {
                int n = in.read(chunk);
                if (n < 0) {
                    return;
                }
                crc.update(chunk, 0, n);
                length += n;
            }
        }

        @Override
        public void onAllDataRead() throws IOException {
            HttpServletResponse response = (HttpServletResponse) async.getResponse();
            byte[] body = digest(length, crc.getValue()).getBytes(StandardCharsets.US_ASCII);
            response.setContentType("text/plain");
            response.setContentLength(body.length);
            ServletOutputStream out = response.getOutputStream();
            out.setWriteListener(new Writer(async, out, body));
        }

        @Override
        public void onError(Throwable failure) {
            async.complete();
        }
    }

    private static final class Writer implements WriteListener {
        private final AsyncContext async;
        private final ServletOutputStream out;
        private final byte[] body;
        private boolean written;

        Writer(AsyncContext async, ServletOutputStream out, byte[] body) {
            this.async = async;
            this.out = out;
            this.body = body;
        }

        @Override
        public void onWritePossible() throws IOException {
            if (!written && out.isReady()) {
                written = true;
                out.write(body);
            }
            if (written && out.isReady()) {
                async.complete();
            }
        }

        @Override
        public void onError(Throwable failure) {
            async.complete();
        }
    }
}
