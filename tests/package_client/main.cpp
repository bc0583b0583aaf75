/*
 * Reads an ar archive from memory; exits 1 if opening fails, 2 on a missing member or wrong
 * contents.
 */
#include <LumAr>
#include <QBuffer>
#include <cstdio>

int main()
{
    // The last newline pads the 5-byte member to even length.
    QByteArray bytes("!<arch>\nhello.txt/      0           0     0     100644  5         `\nhello\n");
    QBuffer buffer(&bytes);
    LumAr ar(&buffer);
    if (!ar.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s\n", qPrintable(ar.errorString()));
        return 1;
    }
    const LumArchiveFile *file = ar.directory()->file(QStringLiteral("hello.txt"));
    return file && file->data() == "hello" ? 0 : 2;
}
