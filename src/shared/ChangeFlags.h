#pragma once

// The change flags every synchronised ERP table carries: the one-character columns INSERT and
// UPDATE, 'S' while the row waits for the web service and 'N' once it was sent. Every statement
// spells them through these macros. They are written bare, as the ERP's schema has them (the
// catalogue holds them in lower case); neither word is reserved in PostgreSQL.
#define QV_FLAG_INSERT "INSERT"
#define QV_FLAG_UPDATE "UPDATE"

// A row waiting for upload.
#define QV_FLAGS_PENDING "(" QV_FLAG_INSERT " = 'S' OR " QV_FLAG_UPDATE " = 'S')"
// The assignment that marks a row as sent.
#define QV_FLAGS_SENT QV_FLAG_INSERT " = 'N'," QV_FLAG_UPDATE " = 'N'"
