# Included by every client package: the Qt and QCoro packages the client builds on, and
# moc for its QObject classes. Imported targets are directory-scoped, hence one include per
# package.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network)
find_package(QCoro6 REQUIRED COMPONENTS Core)
set(CMAKE_AUTOMOC ON)
