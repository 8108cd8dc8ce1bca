// Whether a host lies within one of a list of registrable domains: the domain
// itself or any subdomain of it, never a look-alike such as "evil-" + domain
// or domain + ".evil.test".

export function isHostWithin(host: string, domains: readonly string[]): boolean {
  const h = host.toLowerCase();
  return domains.some((domain) => h === domain || h.endsWith("." + domain));
}
