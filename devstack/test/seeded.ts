// The users and accounts of backend/seed/dev_seed.sql, by the names the
// tests use for them.

export const users = {
  olivia: '00000000-0000-4000-8000-000000000001', // acme owner
  mark: '00000000-0000-4000-8000-000000000002', // acme manager
  mia: '00000000-0000-4000-8000-000000000003', // acme member, also in beta
  victor: '00000000-0000-4000-8000-000000000004', // acme viewer
  bea: '00000000-0000-4000-8000-000000000005', // beta owner
};

export const accounts = {
  acme: '10000000-0000-4000-8000-00000000000a',
  beta: '10000000-0000-4000-8000-00000000000b',
};
