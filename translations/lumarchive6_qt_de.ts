<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>LumAr</name>
    <message>
        <source>Unsupported mode %1</source>
        <translation>Nicht unterstützter Modus %1</translation>
    </message>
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
        <source>Could not open device in mode %1</source>
        <translation>Das Gerät konnte nicht im Modus %1 geöffnet werden</translation>
    </message>
    <message>
        <source>QSaveFile creation for %1 failed: %2</source>
        <translation>QSaveFile für %1 konnte nicht angelegt werden: %2</translation>
    </message>
    <message>
        <source>Unsupported mode %1</source>
        <translation>Nicht unterstützter Modus %1</translation>
    </message>
    <message>
        <source>Archive already closed</source>
        <translation>Das Archiv ist bereits geschlossen</translation>
    </message>
    <message>
        <source>Writing failed: %1</source>
        <translation>Schreiben fehlgeschlagen: %1</translation>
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
</context>
<context>
    <name>LumArchivePrivate</name>
    <message>
        <source>Unknown error</source>
        <translation>Unbekannter Fehler</translation>
    </message>
</context>
<context>
    <name>LumRcc</name>
    <message>
        <source>Unsupported mode %1</source>
        <translation>Nicht unterstützter Modus %1</translation>
    </message>
    <message>
        <source>Failed to register resource %1 under prefix %2</source>
        <translation>Die Ressource %1 konnte nicht unter dem Präfix %2 registriert werden</translation>
    </message>
    <message>
        <source>Cannot write to RCC file</source>
        <translation>In eine RCC-Datei kann nicht geschrieben werden</translation>
    </message>
</context>
</TS>
