// The build's number and date, which the console shows as the web interface's version.
declare const __BUILD_NUMBER__: number;
declare const __BUILD_DATE__: string;
export const clientBuild = { clientBuildNumber: __BUILD_NUMBER__, clientBuildDate: __BUILD_DATE__ };
