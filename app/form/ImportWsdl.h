#pragma once

#include <QString>

class QWidget;
class TForm1;

namespace console {

// File → Import WSDL…: a WSDL file or URL and a folder are asked for, and
// the service's templates file, schemas and endpoint are written there (as
// qor-import writes them) on a thread of the background jobs; the outcome
// shows in a small window of its own, each operation not imported named.
void AddImportWsdl(TForm1& form);
// The import itself, without asking; returns the window the outcome shows in.
QWidget* ImportWsdlInto(TForm1& form, const QString& source, const QString& folder);

}  // namespace console
