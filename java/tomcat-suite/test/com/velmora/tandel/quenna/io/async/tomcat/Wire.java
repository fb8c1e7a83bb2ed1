package com.velmora.tandel.quenna.io.async.tomcat;

import java.io.BufferedInputStream;
import java.io.ByteArrayOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.Locale;
import java.util.Map;

/**
 * One client connection speaking HTTP/1.1 by hand on a blocking socket, so that requests can be
 * pipelined, cut short or abandoned at any byte.
 */
final class Wire implements AutoCloseable {
    /** How long a read may wait for the server before the exchange counts as stuck. */
    static final int READ_TIMEOUT_MS = 15_000;

    record Response(int status, Map<String, String> headers, byte[] body) {
        String text() {
            return new String(body, StandardCharsets.US_ASCII);
        }

        String header(String name) {
            return headers.get(name.toLowerCase(Locale.ROOT));
        }
    }

    private final Socket socket;
    private final InputStream in;
    private final OutputStream out;

    Wire(int port) throws IOException {
        socket = new Socket(InetAddress.getLoopbackAddress(), port);
        socket.setSoTimeout(READ_TIMEOUT_MS);
        socket.setTcpNoDelay(true);
        in = new BufferedInputStream(socket.getInputStream(), 64 * 1024);
        out = socket.getOutputStream();
    }

    static byte[] ascii(String text) {
        return text.getBytes(StandardCharsets.US_ASCII);
    }

    static byte[] get(String target) {
        return ascii("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }

    static byte[] post(String target, byte[] body) {
        return join(ascii("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
                + "Content-Length: " + body.length + "\r\n\r\n"), body);
    }

    /** A chunked POST whose body goes in chunks of {@code chunkSize} bytes. */
    static byte[] postChunked(String target, byte[] body, int chunkSize) {
        ByteArrayOutputStream request = new ByteArrayOutputStream(body.length + 1024);
        request.writeBytes(ascii("POST " + target + " HTTP/1.1\r\nHost: localhost\r\n"
                + "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"));
        for (int at = 0; at < body.length; at += chunkSize) {
            int size = Math.min(chunkSize, body.length - at);
            request.writeBytes(ascii(Integer.toHexString(size) + "\r\n"));
            request.write(body, at, size);
            request.writeBytes(ascii("\r\n"));
        }
        request.writeBytes(ascii("0\r\n\r\n"));
        return request.toByteArray();
    }

    static byte[] join(byte[]... parts) {
        ByteArrayOutputStream joined = new ByteArrayOutputStream();
        for (byte[] part : parts) {
            joined.writeBytes(part);
        }
        return joined.toByteArray();
    }

    void send(byte[] bytes) throws IOException {
        out.write(bytes);
        out.flush();
    }

    void send(byte[] bytes, int from, int to) throws IOException {
        out.write(bytes, from, to - from);
        out.flush();
    }

    /** The next response, its body de-chunked; fails on a malformed one or a server that stops short. */
    Response read() throws IOException {
        String status = line();
        if (!status.startsWith("HTTP/1.1 ")) {
            throw new IOException("not a status line: " + status);
        }
        Map<String, String> headers = new HashMap<>();
        for (String header; !(header = line()).isEmpty(); ) {
            int colon = header.indexOf(':');
            headers.put(header.substring(0, colon).trim().toLowerCase(Locale.ROOT), header.substring(colon + 1).trim());
        }
        byte[] body;
        if ("chunked".equalsIgnoreCase(headers.get("transfer-encoding"))) {
            body = chunkedBody();
        } else if (headers.containsKey("content-length")) {
            body = in.readNBytes(Integer.parseInt(headers.get("content-length")));
            if (body.length < Integer.parseInt(headers.get("content-length"))) {
                throw new EOFException("the body ended after " + body.length + " bytes");
            }
        } else {
            body = in.readAllBytes(); // a response delimited by the close
        }
        return new Response(Integer.parseInt(status.substring(9, 12)), headers, body);
    }

    private byte[] chunkedBody() throws IOException {
        ByteArrayOutputStream body = new ByteArrayOutputStream();
        for (int size; (size = Integer.parseInt(line().split(";")[0].trim(), 16)) > 0; ) {
            byte[] chunk = in.readNBytes(size);
            if (chunk.length < size) {
                throw new EOFException("a chunk ended after " + chunk.length + " of " + size + " bytes");
            }
            body.writeBytes(chunk);
            line();
        }
        while (!line().isEmpty()) {
            // trailers
        }
        return body.toByteArray();
    }

    private String line() throws IOException {
        StringBuilder line = new StringBuilder();
        for (int c; (c = in.read()) != '\n'; ) {
            if (c < 0) {
                throw new EOFException("the connection ended after \"" + line + "\"");
            }
            if (c != '\r') {
                line.append((char) c);
            }
        }
        return line.toString();
    }

    /** Reads up to {@code count} body bytes of a response whose head is already read, then stops. */
    byte[] readSome(int count) throws IOException {
        return in.readNBytes(count);
    }

    /**
     * What the server does next with a connection it owes nothing: true when it closes it, false when
     * it keeps it open and silent past the read time-out. Bytes that arrive first are a failure.
     */
    boolean closedByServer() throws IOException {
        return endsInClose(() -> {
            int next = in.read();
            if (next >= 0) {
                throw new IOException("unexpected byte " + next + " from the server");
            }
        });
    }

    /** Drains whatever the server still sends, up to its close; false when it stays open past the time-out. */
    boolean drainToClose() throws IOException {
        return endsInClose(in::readAllBytes);
    }

    private interface Reading {
        void read() throws IOException;
    }

    /** True when {@code reading} ends at the server's close or reset, false when the time-out ends it. */
    private static boolean endsInClose(Reading reading) throws IOException {
        try {
            reading.read();
            return true;
        } catch (SocketTimeoutException e) {
            return false;
        } catch (IOException e) {
            if (e.getMessage() != null && e.getMessage().contains("reset")) {
                return true;
            }
            throw e;
        }
    }

    void setReadTimeout(int millis) throws IOException {
        socket.setSoTimeout(millis);
    }

    /** Ends the connection with a reset instead of an orderly close, as a vanished client does. */
    void reset() throws IOException {
        socket.setSoLinger(true, 0);
        socket.close();
    }

    @Override
    public void close() throws IOException {
        socket.close();
    }
}
