/** A modular NIO.2 program that names no provider: the JDK picks one. */
module example.modular {
}
