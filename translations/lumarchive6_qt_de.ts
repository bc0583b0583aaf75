<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>Lum7Zip</name>
    <message>
        <source>Could not get underlying device</source>
        <translation>Das zugrunde liegende Gerät ist nicht verfügbar</translation>
    </message>
    <message>
        <source>Read header failed</source>
        <translation>Lesen des Headers fehlgeschlagen</translation>
    </message>
    <message>
        <source>Check signature failed</source>
        <translation>Prüfung der Signatur fehlgeschlagen</translation>
    </message>
    <message>
        <source>Bad CRC</source>
        <translation>Falsche CRC-Prüfsumme</translation>
    </message>
    <message>
        <source>Next header size is too big</source>
        <translation>Die Größe des nächsten Headers ist zu groß</translation>
    </message>
    <message>
        <source>Next header size is less than zero</source>
        <translation>Die Größe des nächsten Headers ist kleiner als null</translation>
    </message>
    <message>
        <source>Failed read next header size; should read %1, read %2</source>
        <translation>Lesen des nächsten Headers fehlgeschlagen; %1 Byte erwartet, %2 gelesen</translation>
    </message>
    <message>
        <source>Bad next header CRC</source>
        <translation>Falsche CRC-Prüfsumme des nächsten Headers</translation>
    </message>
    <message>
        <source>Error in header</source>
        <translation>Fehler im Header</translation>
    </message>
    <message>
        <source>Wrong header type</source>
        <translation>Falscher Header-Typ</translation>
    </message>
    <message>
        <source>Not implemented</source>
        <translation>Nicht implementiert</translation>
    </message>
    <message>
        <source>Error while reading main streams information</source>
        <translation>Fehler beim Lesen der Informationen über die Hauptdatenströme</translation>
    </message>
    <message>
        <source>Error while reading header</source>
        <translation>Fehler beim Lesen des Headers</translation>
    </message>
    <message>
        <source>Error reading modification time</source>
        <translation>Fehler beim Lesen der Änderungszeit</translation>
    </message>
    <message>
        <source>Error reading MTime</source>
        <translation>Fehler beim Lesen der Änderungszeit (MTime)</translation>
    </message>
    <message>
        <source>Invalid</source>
        <translation>Ungültig</translation>
    </message>
    <message>
        <source>Failed while encoding header</source>
        <translation>Fehler beim Kodieren des Headers</translation>
    </message>
    <message>
        <source>Application error: 7-Zip file must be open before being written into</source>
        <translation>Anwendungsfehler: Die 7-Zip-Datei muss geöffnet sein, bevor in sie geschrieben wird</translation>
    </message>
    <message>
        <source>Application error: attempted to write into non-writable 7-Zip file</source>
        <translation>Anwendungsfehler: Es wurde versucht, in eine nicht schreibbare 7-Zip-Datei zu schreiben</translation>
    </message>
    <message>
        <source>No file currently selected</source>
        <translation>Derzeit ist keine Datei ausgewählt</translation>
    </message>
    <message>
        <source>Read size failed</source>
        <translation>Lesen der Größe fehlgeschlagen</translation>
    </message>
    <message>
        <source>The archive ends before the data of its files</source>
        <translation>Das Archiv endet vor den Daten seiner Dateien</translation>
    </message>
    <message>
        <source>The compressed data is damaged</source>
        <translation>Die komprimierten Daten sind beschädigt</translation>
    </message>
    <message>
        <source>Could not read the packed data</source>
        <translation>Die gepackten Daten konnten nicht gelesen werden</translation>
    </message>
    <message>
        <source>The coders of a folder do not fit together</source>
        <translation>Die Kodierer eines Ordners passen nicht zusammen</translation>
    </message>
    <message>
        <source>Unsupported method: %1</source>
        <translation>Nicht unterstützte Methode: %1</translation>
    </message>
    <message>
        <source>Decoding needs %1 bytes of memory, more than the limit</source>
        <translation>Das Dekodieren braucht %1 Bytes Speicher, mehr als die Grenze erlaubt</translation>
    </message>
    <message>
        <source>CRC mismatch in the decoded data</source>
        <translation>CRC-Fehler in den dekodierten Daten</translation>
    </message>
    <message>
        <source>CRC mismatch in %1</source>
        <translation>CRC-Fehler in %1</translation>
    </message>
    <message>
        <source>The archive is closed</source>
        <translation>Das Archiv ist geschlossen</translation>
    </message>
    <message>
        <source>Invalid name: it holds a NUL character</source>
        <translation>Ungültiger Name: er enthält ein NUL-Zeichen</translation>
    </message>
    <message>
        <source>Invalid name: it is empty</source>
        <translation>Ungültiger Name: er ist leer</translation>
    </message>
    <message>
        <source>Invalid link target: it holds a NUL character</source>
        <translation>Ungültiges Linkziel: es enthält ein NUL-Zeichen</translation>
    </message>
    <message>
        <source>Cannot write %1: the archive has an entry of that name already</source>
        <translation>%1 kann nicht geschrieben werden: das Archiv hat bereits einen Eintrag dieses Namens</translation>
    </message>
    <message>
        <source>Could not compress the data for %1: not enough memory</source>
        <translation>Die Daten für %1 konnten nicht komprimiert werden: nicht genug Speicher</translation>
    </message>
    <message>
        <source>Could not compress the data for %1: the encoder failed</source>
        <translation>Die Daten für %1 konnten nicht komprimiert werden: der Kodierer ist fehlgeschlagen</translation>
    </message>
    <message>
        <source>The PPMd properties are not valid</source>
        <translation>Die PPMd-Eigenschaften sind ungültig</translation>
    </message>
    <message>
        <source>Cannot write %1: %2 compression is not available</source>
        <translation>%1 kann nicht geschrieben werden: die Kompression %2 ist nicht verfügbar</translation>
    </message>
    <message>
        <source>Could not write %1: the files do not match the data written</source>
        <translation>%1 konnte nicht geschrieben werden: die Dateien passen nicht zu den geschriebenen Daten</translation>
    </message>
    <message>
        <source>The encrypted data cannot be decrypted</source>
        <translation>Die verschlüsselten Daten können nicht entschlüsselt werden</translation>
    </message>
    <message>
        <source>Encryption needs a password</source>
        <translation>Verschlüsselung braucht ein Passwort</translation>
    </message>
    <message>
        <source>The archive</source>
        <translation>Das Archiv</translation>
    </message>
    <message>
        <source>The password of the archive&apos;s listing is wrong</source>
        <translation>Das Passwort für das Verzeichnis des Archivs ist falsch</translation>
    </message>
    <message>
        <source>The archive&apos;s listing is encrypted: a password is needed to open it</source>
        <translation>Das Verzeichnis des Archivs ist verschlüsselt: zum Öffnen wird ein Passwort benötigt</translation>
    </message>
    <message>
        <source>%1: the password is wrong</source>
        <translation>%1: das Passwort ist falsch</translation>
    </message>
    <message>
        <source>%1 is encrypted: a password is needed to read it</source>
        <translation>%1 ist verschlüsselt: zum Lesen wird ein Passwort benötigt</translation>
    </message>
    <message>
        <source>%1: encryption needs a password</source>
        <translation>%1: Verschlüsselung braucht ein Passwort</translation>
    </message>
    <message>
        <source>The encryption cannot be set up</source>
        <translation>Die Verschlüsselung kann nicht eingerichtet werden</translation>
    </message>
    <message>
        <source>The password is wrong, or the data is damaged</source>
        <translation>Das Passwort ist falsch, oder die Daten sind beschädigt</translation>
    </message>
    <message>
        <source>The PPMd model needs %1 MiB of memory, more than the limit of %2 MiB</source>
        <translation>Das PPMd-Modell braucht %1 MiB Speicher, mehr als die Grenze von %2 MiB</translation>
    </message>
</context>
<context>
    <name>LumAr</name>
    <message>
        <source>Invalid main magic</source>
        <translation>Ungültige Archivkennung</translation>
    </message>
    <message>
        <source>Invalid magic</source>
        <translation>Ungültige Kennung eines Eintrags</translation>
    </message>
    <message>
        <source>Invalid size</source>
        <translation>Ungültige Größe</translation>
    </message>
    <message>
        <source>Invalid longfilename reference</source>
        <translation>Ungültiger Verweis auf einen langen Dateinamen</translation>
    </message>
    <message>
        <source>Invalid longfilename position reference</source>
        <translation>Ungültiger Positionsverweis auf einen langen Dateinamen</translation>
    </message>
    <message>
        <source>Cannot write to AR file</source>
        <translation>In eine AR-Datei kann nicht geschrieben werden</translation>
    </message>
</context>
<context>
    <name>LumArchive</name>
    <message>
        <source>No filename or device was specified</source>
        <translation>Es wurde weder ein Dateiname noch ein Gerät angegeben</translation>
    </message>
    <message>
        <source>Archive already closed</source>
        <translation>Das Archiv ist bereits geschlossen</translation>
    </message>
    <message>
        <source>%1 doesn&apos;t exist or is not a regular file.</source>
        <translation>%1 existiert nicht oder ist keine reguläre Datei.</translation>
    </message>
    <message>
        <source>Failed accessing the file %1 for adding to the archive. The error was: %2</source>
        <translation>Auf die Datei %1 konnte zum Hinzufügen zum Archiv nicht zugegriffen werden. Der Fehler war: %2</translation>
    </message>
    <message>
        <source>Couldn&apos;t open file %1: %2</source>
        <translation>Die Datei %1 konnte nicht geöffnet werden: %2</translation>
    </message>
    <message>
        <source>Directory %1 does not exist</source>
        <translation>Das Verzeichnis %1 existiert nicht</translation>
    </message>
    <message>
        <source>The operation was canceled</source>
        <translation>Der Vorgang wurde abgebrochen</translation>
    </message>
    <message>
        <source>Could not open %1</source>
        <translation>%1 konnte nicht geöffnet werden</translation>
    </message>
    <message>
        <source>Could not write %1: %2</source>
        <translation>%1 konnte nicht geschrieben werden: %2</translation>
    </message>
    <message>
        <source>the archive&apos;s device</source>
        <translation>das Gerät des Archivs</translation>
    </message>
    <message>
        <source>Could not create a temporary copy of %1: %2</source>
        <translation>Eine temporäre Kopie von %1 konnte nicht angelegt werden: %2</translation>
    </message>
    <message>
        <source>Could not write a temporary copy of %1: %2</source>
        <translation>Eine temporäre Kopie von %1 konnte nicht geschrieben werden: %2</translation>
    </message>
    <message>
        <source>Could not read %1: %2</source>
        <translation>%1 konnte nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>Cannot write %1: the name holds a NUL byte</source>
        <translation>%1 kann nicht geschrieben werden: der Name enthält ein NUL-Byte</translation>
    </message>
    <message>
        <source>Cannot write an entry without a name</source>
        <translation>Ein Eintrag ohne Namen kann nicht geschrieben werden</translation>
    </message>
    <message>
        <source>Could not write %1 to %2: %3</source>
        <translation>%1 konnte nicht nach %2 geschrieben werden: %3</translation>
    </message>
    <message>
        <source>Cannot write %1: the link target holds a NUL byte</source>
        <translation>%1 kann nicht geschrieben werden: das Linkziel enthält ein NUL-Byte</translation>
    </message>
    <message>
        <source>No file is being written</source>
        <translation>Es wird gerade keine Datei geschrieben</translation>
    </message>
    <message>
        <source>Cannot write to this archive</source>
        <translation>In dieses Archiv kann nicht geschrieben werden</translation>
    </message>
    <message>
        <source>Could not read the directory %1: %2</source>
        <translation>Das Verzeichnis %1 konnte nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>The directory %1 was moved while it was added</source>
        <translation>Das Verzeichnis %1 wurde während des Hinzufügens verschoben</translation>
    </message>
    <message>
        <source>Could not read the link %1: %2</source>
        <translation>Der Link %1 konnte nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>%1 shrank while it was being added</source>
        <translation>%1 ist während des Hinzufügens kleiner geworden</translation>
    </message>
    <message>
        <source>%1 entries could not be extracted; the first: %2</source>
        <translation>%1 Einträge konnten nicht entpackt werden; der erste: %2</translation>
    </message>
    <message>
        <source>Refusing the unsafe name %1</source>
        <translation>Der unsichere Name %1 wird abgelehnt</translation>
    </message>
    <message>
        <source>Could not create the folder %1: %2</source>
        <translation>Der Ordner %1 konnte nicht angelegt werden: %2</translation>
    </message>
    <message>
        <source>Could not create the link %1: %2</source>
        <translation>Der Link %1 konnte nicht angelegt werden: %2</translation>
    </message>
    <message>
        <source>Could not create %1: %2</source>
        <translation>%1 konnte nicht angelegt werden: %2</translation>
    </message>
    <message>
        <source>Could not read the data of %1: it ends early</source>
        <translation>Die Daten von %1 konnten nicht gelesen werden: sie enden zu früh</translation>
    </message>
    <message>
        <source>Could not read the data of %1: %2</source>
        <translation>Die Daten von %1 konnten nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>Could not read the data of %1: its format cannot give it</source>
        <translation>Die Daten von %1 konnten nicht gelesen werden: das Format kann sie nicht liefern</translation>
    </message>
    <message>
        <source>Could not create %1: its link target %2 is not in the archive</source>
        <translation>%1 konnte nicht angelegt werden: sein Linkziel %2 ist nicht im Archiv</translation>
    </message>
    <message>
        <source>Could not open the folder %1: %2</source>
        <translation>Der Ordner %1 konnte nicht geöffnet werden: %2</translation>
    </message>
    <message>
        <source>Could not open %1: only reading, writing, or reading and writing without further flags is supported</source>
        <translation>%1 konnte nicht geöffnet werden: nur Lesen, Schreiben oder Lesen und Schreiben ohne weitere Flags wird unterstützt</translation>
    </message>
    <message>
        <source>Could not open %1 for reading: %2</source>
        <translation>%1 konnte nicht zum Lesen geöffnet werden: %2</translation>
    </message>
    <message>
        <source>Could not open %1 for writing: %2</source>
        <translation>%1 konnte nicht zum Schreiben geöffnet werden: %2</translation>
    </message>
    <message>
        <source>Could not open %1 for reading and writing: %2</source>
        <translation>%1 konnte nicht zum Lesen und Schreiben geöffnet werden: %2</translation>
    </message>
    <message>
        <source>Could not open %1: %2</source>
        <translation>%1 konnte nicht geöffnet werden: %2</translation>
    </message>
    <message>
        <source>%1 is not open for writing</source>
        <translation>%1 ist nicht zum Schreiben geöffnet</translation>
    </message>
    <message>
        <source>The progress handler failed; the operation was canceled</source>
        <translation>Der Fortschritts-Handler ist fehlgeschlagen; der Vorgang wurde abgebrochen</translation>
    </message>
    <message>
        <source>Refusing the hard link %1: its target %2 names a parent folder (&quot;..&quot;)</source>
        <translation>Der harte Link %1 wird abgelehnt: sein Ziel %2 nennt einen übergeordneten Ordner (&quot;..&quot;)</translation>
    </message>
    <message>
        <source>Could not read %1: it cannot seek, and it holds more than the %2 bytes it may be copied to a temporary file for reading</source>
        <translation>%1 konnte nicht gelesen werden: es ist nicht wahlfrei lesbar und enthält mehr als die %2 Bytes, die zum Lesen in eine temporäre Datei kopiert werden dürfen</translation>
    </message>
    <message>
        <source>the archive ends before the entry does</source>
        <translation>das Archiv endet vor dem Eintrag</translation>
    </message>
    <message>
        <source>The device took no more data</source>
        <translation>Das Gerät hat keine weiteren Daten angenommen</translation>
    </message>
    <message>
        <source>The add filter failed; the operation was canceled</source>
        <translation>Der Filter zum Hinzufügen ist fehlgeschlagen; der Vorgang wurde abgebrochen</translation>
    </message>
    <message>
        <source>Cannot add %1: this archive format holds no FIFOs or devices</source>
        <translation>%1 kann nicht hinzugefügt werden: Dieses Archivformat kann keine FIFOs oder Geräte aufnehmen</translation>
    </message>
</context>
<context>
    <name>LumArchivePrivate</name>
    <message>
        <source>Unknown error</source>
        <translation>Unbekannter Fehler</translation>
    </message>
</context>
<context>
    <name>LumArchiveReader</name>
    <message>
        <source>the device</source>
        <translation>das Gerät</translation>
    </message>
    <message>
        <source>Archive %1 is cut short: it ends inside %2</source>
        <translation>Archiv %1 ist abgeschnitten: es endet innerhalb von %2</translation>
    </message>
    <message>
        <source>a header</source>
        <translation>einem Kopfblock</translation>
    </message>
    <message>
        <source>Could not open %1: %2</source>
        <translation>%1 konnte nicht geöffnet werden: %2</translation>
    </message>
    <message>
        <source>Could not open %1: it is not open for reading</source>
        <translation>%1 konnte nicht geöffnet werden: es ist nicht zum Lesen geöffnet</translation>
    </message>
    <message>
        <source>Could not read %1: it is no archive of a known format</source>
        <translation>%1 konnte nicht gelesen werden: es ist kein Archiv eines bekannten Formats</translation>
    </message>
    <message>
        <source>Could not read %1: this archive format cannot be read from a device that cannot seek</source>
        <translation>%1 konnte nicht gelesen werden: dieses Archivformat kann nicht von einem Gerät ohne wahlfreien Zugriff gelesen werden</translation>
    </message>
    <message>
        <source>%1 is open already</source>
        <translation>%1 ist bereits geöffnet</translation>
    </message>
    <message>
        <source>Could not read %1: it is not open</source>
        <translation>%1 konnte nicht gelesen werden: es ist nicht geöffnet</translation>
    </message>
    <message>
        <source>The archive is cut short: it ends inside %1</source>
        <translation>Das Archiv ist abgeschnitten: es endet innerhalb von %1</translation>
    </message>
    <message>
        <source>The archive is damaged</source>
        <translation>Das Archiv ist beschädigt</translation>
    </message>
    <message>
        <source>The archive is cut short: its compressed data ends unexpectedly</source>
        <translation>Das Archiv ist abgeschnitten: seine komprimierten Daten enden unerwartet</translation>
    </message>
</context>
<context>
    <name>LumCompressionDevice</name>
    <message>
        <source>No compression filter or no device to work on</source>
        <translation>Kein Kompressionsfilter oder kein Gerät zum Bearbeiten vorhanden</translation>
    </message>
    <message>
        <source>The compression filter does not support this open mode</source>
        <translation>Der Kompressionsfilter unterstützt diesen Öffnungsmodus nicht</translation>
    </message>
    <message>
        <source>Could not read the compressed data: %1</source>
        <translation>Die komprimierten Daten konnten nicht gelesen werden: %1</translation>
    </message>
    <message>
        <source>The compressed data ends unexpectedly</source>
        <translation>Die komprimierten Daten enden unerwartet</translation>
    </message>
    <message>
        <source>Compression failed</source>
        <translation>Komprimierung fehlgeschlagen</translation>
    </message>
    <message>
        <source>The compressed data is damaged</source>
        <translation>Die komprimierten Daten sind beschädigt</translation>
    </message>
</context>
<context>
    <name>LumPpmd8Filter</name>
    <message>
        <source>The PPMd model needs %1 MiB of memory, more than the limit of %2 MiB</source>
        <translation>Das PPMd-Modell braucht %1 MiB Speicher, mehr als die Grenze von %2 MiB</translation>
    </message>
</context>
<context>
    <name>LumRcc</name>
    <message>
        <source>Cannot write to RCC file</source>
        <translation>In eine RCC-Datei kann nicht geschrieben werden</translation>
    </message>
    <message>
        <source>%1 is not a compiled resource file: it does not start with &quot;qres&quot;</source>
        <translation>%1 ist keine kompilierte Ressourcendatei: Sie beginnt nicht mit &quot;qres&quot;</translation>
    </message>
    <message>
        <source>%1 ends within its header</source>
        <translation>%1 endet innerhalb ihres Kopfes</translation>
    </message>
    <message>
        <source>%1 is a compiled resource file of version %2, which cannot be read</source>
        <translation>%1 ist eine kompilierte Ressourcendatei der Version %2, die nicht gelesen werden kann</translation>
    </message>
    <message>
        <source>The header of %1 points past the end of the file</source>
        <translation>Der Kopf von %1 verweist hinter das Ende der Datei</translation>
    </message>
    <message>
        <source>The data of %1 in %2 lies past the end of the file</source>
        <translation>Die Daten von %1 in %2 liegen hinter dem Ende der Datei</translation>
    </message>
    <message>
        <source>The files of %1 come to more than %2 bytes, the most read from a resource file of its size: %3 would add %4 more</source>
        <translation>Die Dateien von %1 ergeben mehr als %2 Bytes, das Höchste, was aus einer Ressourcendatei dieser Größe gelesen wird: %3 brächte %4 weitere</translation>
    </message>
    <message>
        <source>The resource tree of %1 is damaged</source>
        <translation>Der Ressourcenbaum von %1 ist beschädigt</translation>
    </message>
    <message>
        <source>%1 is too short to hold compressed data</source>
        <translation>%1 ist zu kurz für komprimierte Daten</translation>
    </message>
    <message>
        <source>The decoder for %1 cannot be set up</source>
        <translation>Der Decoder für %1 kann nicht eingerichtet werden</translation>
    </message>
    <message>
        <source>The data of %1 cannot be read: %2</source>
        <translation>Die Daten von %1 können nicht gelesen werden: %2</translation>
    </message>
    <message>
        <source>The compressed data of %1 is damaged</source>
        <translation>Die komprimierten Daten von %1 sind beschädigt</translation>
    </message>
    <message>
        <source>%1 holds more than the %2 bytes its header declares</source>
        <translation>%1 enthält mehr als die %2 Bytes, die sein Kopf angibt</translation>
    </message>
    <message>
        <source>The compressed data of %1 is cut short</source>
        <translation>Die komprimierten Daten von %1 sind abgeschnitten</translation>
    </message>
    <message>
        <source>%1 holds fewer than the %2 bytes its header declares</source>
        <translation>%1 enthält weniger als die %2 Bytes, die sein Kopf angibt</translation>
    </message>
    <message>
        <source>The data of %1 ends early</source>
        <translation>Die Daten von %1 enden vorzeitig</translation>
    </message>
</context>
<context>
    <name>LumTar</name>
    <message>
        <source>Could not read tar header</source>
        <translation>Der Tar-Header konnte nicht gelesen werden</translation>
    </message>
    <message>
        <source>Could not get underlying device</source>
        <translation>Das zugrunde liegende Gerät ist nicht verfügbar</translation>
    </message>
    <message>
        <source>File %1 does not exist</source>
        <translation>Die Datei %1 existiert nicht</translation>
    </message>
    <message>
        <source>Failed to write back temp file: %1</source>
        <translation>Die temporäre Datei konnte nicht zurückgeschrieben werden: %1</translation>
    </message>
    <message>
        <source>Application error: TAR file must be open before being written into</source>
        <translation>Anwendungsfehler: Die TAR-Datei muss geöffnet sein, bevor in sie geschrieben wird</translation>
    </message>
    <message>
        <source>Application error: attempted to write into non-writable TAR file</source>
        <translation>Anwendungsfehler: Es wurde versucht, in eine nicht schreibbare TAR-Datei zu schreiben</translation>
    </message>
    <message>
        <source>Could not write %1: %2</source>
        <translation>%1 konnte nicht geschrieben werden: %2</translation>
    </message>
    <message>
        <source>The archive ends before this entry does</source>
        <translation>Das Archiv endet vor dem Ende dieses Eintrags</translation>
    </message>
    <message>
        <source>Cannot read the entry: %1</source>
        <translation>Der Eintrag kann nicht gelesen werden: %1</translation>
    </message>
    <message>
        <source>The map of this sparse entry is damaged</source>
        <translation>Die Belegungstabelle dieses Sparse-Eintrags ist beschädigt</translation>
    </message>
    <message>
        <source>Cannot append: %1 bytes follow the last entry</source>
        <translation>Anhängen nicht möglich: nach dem letzten Eintrag folgen %1 Bytes</translation>
    </message>
    <message>
        <source>Could not read the archive: %1</source>
        <translation>Das Archiv konnte nicht gelesen werden: %1</translation>
    </message>
    <message>
        <source>Archive %1 is damaged</source>
        <translation>Das Archiv %1 ist beschädigt</translation>
    </message>
    <message>
        <source>Cannot write %1: its size %2 is negative</source>
        <translation>%1 kann nicht geschrieben werden: seine Größe %2 ist negativ</translation>
    </message>
    <message>
        <source>Its sparse map claims %1 bytes of data; the archive holds only %2 of them</source>
        <translation>Die Sparse-Tabelle nennt %1 Bytes an Daten; das Archiv enthält nur %2 davon</translation>
    </message>
    <message>
        <source>Archive %1 is cut short: its compressed data ends unexpectedly</source>
        <translation>Das Archiv %1 ist abgeschnitten: seine komprimierten Daten enden unerwartet</translation>
    </message>
    <message>
        <source>Cannot write %1: more data than the %2 bytes announced</source>
        <translation>%1 kann nicht geschrieben werden: mehr Daten als die angekündigten %2 Bytes</translation>
    </message>
    <message>
        <source>The archive</source>
        <translation>Das Archiv</translation>
    </message>
    <message>
        <source>%1 is compressed with %2, which this library cannot read</source>
        <translation>%1 ist mit %2 komprimiert, das diese Bibliothek nicht lesen kann</translation>
    </message>
</context>
<context>
    <name>LumXzFilter</name>
    <message>
        <source>The xz data needs %1 MiB of memory to decode, more than the allowed %2 MiB</source>
        <translation>Die xz-Daten brauchen zum Entpacken %1 MiB Speicher, mehr als die erlaubten %2 MiB</translation>
    </message>
</context>
<context>
    <name>LumZip</name>
    <message>
        <source>Invalid ZIP file. Unexpected end of file. (Error code: %1)</source>
        <translation>Ungültige ZIP-Datei. Unerwartetes Dateiende. (Fehlercode: %1)</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Unrecognized header at offset %1</source>
        <translation>Ungültige ZIP-Datei. Unbekannter Header an Position %1</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Unexpected end of file.</source>
        <translation>Ungültige ZIP-Datei. Unerwartetes Dateiende.</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Negative name length</source>
        <translation>Ungültige ZIP-Datei. Negative Namenslänge</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Name not completely read (#2)</source>
        <translation>Ungültige ZIP-Datei. Name nicht vollständig gelesen (#2)</translation>
    </message>
    <message>
        <source>Could not seek to next header token</source>
        <translation>Positionieren auf die nächste Header-Kennung nicht möglich</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Unexpected end of file. (#5)</source>
        <translation>Ungültige ZIP-Datei. Unerwartetes Dateiende. (#5)</translation>
    </message>
    <message>
        <source>Could not seek to file compressed size</source>
        <translation>Positionieren auf die komprimierte Dateigröße nicht möglich</translation>
    </message>
    <message>
        <source>Invalid ZIP file. Unexpected end of file. (#1)</source>
        <translation>Ungültige ZIP-Datei. Unerwartetes Dateiende. (#1)</translation>
    </message>
    <message>
        <source>Invalid ZIP File. Broken ExtraField.</source>
        <translation>Ungültige ZIP-Datei. Beschädigtes Zusatzfeld (ExtraField).</translation>
    </message>
    <message>
        <source>Invalid ZIP file, central entry too short (not long enough for valid entry)</source>
        <translation>Ungültige ZIP-Datei, zentraler Eintrag zu kurz (nicht lang genug für einen gültigen Eintrag)</translation>
    </message>
    <message>
        <source>Invalid ZIP file, file path name length smaller or equal to zero</source>
        <translation>Ungültige ZIP-Datei, Länge des Dateipfads kleiner oder gleich null</translation>
    </message>
    <message>
        <source>Invalid ZIP file, found empty entry name</source>
        <translation>Ungültige ZIP-Datei, leerer Eintragsname gefunden</translation>
    </message>
    <message>
        <source>Could not seek to next entry</source>
        <translation>Positionieren auf den nächsten Eintrag nicht möglich</translation>
    </message>
    <message>
        <source>File %1 is in folder %2, but %3 is actually a file.</source>
        <translation>Die Datei %1 liegt im Ordner %2, aber %3 ist eigentlich eine Datei.</translation>
    </message>
    <message>
        <source>Application error: ZIP file must be open before being written into</source>
        <translation>Anwendungsfehler: Die ZIP-Datei muss geöffnet sein, bevor in sie geschrieben wird</translation>
    </message>
    <message>
        <source>Application error: attempted to write into non-writable ZIP file</source>
        <translation>Anwendungsfehler: Es wurde versucht, in eine nicht schreibbare ZIP-Datei zu schreiben</translation>
    </message>
    <message>
        <source>Cannot create a device. Disk full?</source>
        <translation>Es kann kein Gerät angelegt werden. Datenträger voll?</translation>
    </message>
    <message>
        <source>The name %1 is too long for a ZIP file</source>
        <translation>Der Name %1 ist für eine ZIP-Datei zu lang</translation>
    </message>
    <message>
        <source>Could not open compression device: %1</source>
        <translation>Das Kompressionsgerät konnte nicht geöffnet werden: %1</translation>
    </message>
    <message>
        <source>No file or device</source>
        <translation>Weder Datei noch Gerät vorhanden</translation>
    </message>
    <message>
        <source>A zip file cannot be read from a sequential device</source>
        <translation>Eine ZIP-Datei kann nicht von einem sequentiellen Gerät gelesen werden</translation>
    </message>
    <message>
        <source>Writing to this ZIP file has failed already</source>
        <translation>Das Schreiben in diese ZIP-Datei ist bereits fehlgeschlagen</translation>
    </message>
    <message>
        <source>The name &quot;%1&quot; cannot be stored</source>
        <translation>Der Name „%1“ kann nicht gespeichert werden</translation>
    </message>
    <message>
        <source>Cannot add %1: a file of the archive is in the way</source>
        <translation>%1 kann nicht hinzugefügt werden: eine Datei des Archivs steht im Weg</translation>
    </message>
    <message>
        <source>Cannot add %1: a directory of the archive is in the way</source>
        <translation>%1 kann nicht hinzugefügt werden: ein Verzeichnis des Archivs steht im Weg</translation>
    </message>
    <message>
        <source>The link target of %1 cannot be stored</source>
        <translation>Das Linkziel von %1 kann nicht gespeichert werden</translation>
    </message>
    <message>
        <source>%1 is compressed with %2, which cannot be read</source>
        <translation>%1 ist mit %2 komprimiert, das nicht gelesen werden kann</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>The member&apos;s codec cannot be set up</source>
        <translation>Der Codec des Eintrags kann nicht eingerichtet werden</translation>
    </message>
    <message>
        <source>The member&apos;s data ends early</source>
        <translation>Die Daten des Eintrags enden zu früh</translation>
    </message>
    <message>
        <source>CRC-32 mismatch: the member&apos;s data is damaged</source>
        <translation>CRC-32-Fehler: die Daten des Eintrags sind beschädigt</translation>
    </message>
    <message>
        <source>Could not open %1 for writing: %2</source>
        <translation>%1 konnte nicht zum Schreiben geöffnet werden: %2</translation>
    </message>
    <message>
        <source>The member&apos;s compressed data is damaged</source>
        <translation>Die komprimierten Daten des Eintrags sind beschädigt</translation>
    </message>
    <message>
        <source>Invalid ZIP file: the data of %1 overlaps that of %2 (a possible zip bomb)</source>
        <translation>Ungültige ZIP-Datei: Die Daten von %1 überlappen die von %2 (möglicherweise eine ZIP-Bombe)</translation>
    </message>
    <message>
        <source>Invalid ZIP file: the data of %1 overlaps the central directory</source>
        <translation>Ungültige ZIP-Datei: Die Daten von %1 überlappen das zentrale Verzeichnis</translation>
    </message>
    <message>
        <source>The member&apos;s compressed data does not end where its sizes say</source>
        <translation>Die komprimierten Daten des Eintrags enden nicht dort, wo seine Größenangaben es sagen</translation>
    </message>
    <message>
        <source>%1 is encrypted, which is not supported</source>
        <translation>%1 ist verschlüsselt, was nicht unterstützt wird</translation>
    </message>
    <message>
        <source>The member&apos;s authentication code does not match: its data is damaged or was altered</source>
        <translation>Der Authentifizierungscode des Eintrags stimmt nicht: seine Daten sind beschädigt oder wurden verändert</translation>
    </message>
    <message>
        <source>%1: the encrypted data is shorter than its header</source>
        <translation>%1: die verschlüsselten Daten sind kürzer als ihr Kopf</translation>
    </message>
    <message>
        <source>%1: the member&apos;s data ends early</source>
        <translation>%1: die Daten des Eintrags enden zu früh</translation>
    </message>
    <message>
        <source>%1: the password is wrong</source>
        <translation>%1: das Passwort ist falsch</translation>
    </message>
    <message>
        <source>%1 is encrypted: a password is needed to read it</source>
        <translation>%1 ist verschlüsselt: zum Lesen wird ein Passwort benötigt</translation>
    </message>
    <message>
        <source>%1: encryption needs a password</source>
        <translation>%1: Verschlüsselung braucht ein Passwort</translation>
    </message>
    <message>
        <source>%1: the encryption cannot be set up</source>
        <translation>%1: die Verschlüsselung kann nicht eingerichtet werden</translation>
    </message>
    <message>
        <source>The password is wrong</source>
        <translation>Das Passwort ist falsch</translation>
    </message>
    <message>
        <source>%1 cannot be read from a stream: its size is only in the central directory</source>
        <translation>%1 kann nicht aus einem Datenstrom gelesen werden: seine Größe steht nur im zentralen Verzeichnis</translation>
    </message>
</context>
</TS>
