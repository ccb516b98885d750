Feature: What write clauses pass on

  Scenario: CREATE passes on the entities as stored
    Given an empty graph
    When executing query:
      """
      CREATE (a:A {x: 1, skip: null})-[r:T {w: 2}]->(b:B) RETURN a, r, b
      """
    Then the result should be, in any order:
      | a           | r           | b    |
      | (:A {x: 1}) | [:T {w: 2}] | (:B) |
    And the side effects should be:
      | +nodes         | 2 |
      | +relationships | 1 |
      | +labels        | 2 |
      | +properties    | 2 |

  Scenario: A temporal property reads back as the value written
    Given an empty graph
    When executing query:
      """
      CREATE (n {d: date('2024-03-05'), ds: [duration('PT90M')]})
      RETURN n.d = date('2024-03-05') AS d, n.ds[0] = duration('PT1H30M') AS ds
      """
    Then the result should be, in any order:
      | d    | ds   |
      | true | true |

  Scenario: SET passes on the node as the whole clause left it
    Given an empty graph
    And having executed:
      """
      CREATE (:A {a: 1})
      """
    When executing query:
      """
      MATCH (n:A) SET n.a = 10, n.b = n.a + 1, n:B RETURN n
      """
    Then the result should be, in any order:
      | n                      |
      | (:A:B {a: 10, b: 11})  |

  Scenario: SET of a whole map and SET += as stored
    Given an empty graph
    And having executed:
      """
      CREATE (:A {a: 1, c: 3})
      """
    When executing query:
      """
      MATCH (n:A) SET n = {a: null, b: 2} SET n += {b: null, m: {k: 1}, l: [1, 2]} RETURN n.a AS a, n.b AS b, n.m AS m, n.l AS l
      """
    Then the result should be, in any order:
      | a    | b    | m      | l      |
      | null | null | {k: 1} | [1, 2] |

  Scenario: REMOVE passes on the relationship as stored
    Given an empty graph
    And having executed:
      """
      CREATE ()-[:T {w: 1, v: 2}]->()
      """
    When executing query:
      """
      MATCH ()-[r:T]->() REMOVE r.w RETURN r
      """
    Then the result should be, in any order:
      | r           |
      | [:T {v: 2}] |

  Scenario: MERGE gives a row for every matching node
    Given an empty graph
    And having executed:
      """
      CREATE (:Person {name: 'A', n: 1}), (:Person {name: 'A', n: 2}), (:Person {name: 'B', n: 3})
      """
    When executing query:
      """
      MERGE (p:Person {name: 'A'}) ON MATCH SET p.seen = true ON CREATE SET p.created = true
      RETURN p.n AS n, p.seen AS seen, p.created AS created
      """
    Then the result should be, in any order:
      | n | seen | created |
      | 1 | true | null    |
      | 2 | true | null    |

  Scenario: MERGE passes on what it created
    Given an empty graph
    When executing query:
      """
      MERGE (p:Person {name: 'C'}) ON MATCH SET p.seen = true ON CREATE SET p.created = true
      RETURN p
      """
    Then the result should be, in any order:
      | p                                    |
      | (:Person {name: 'C', created: true}) |

  Scenario: MERGE binds the matched ends and relationship
    Given an empty graph
    And having executed:
      """
      CREATE (:Person {age: 30.0})-[:KNOWS {since: 2020.0}]->(:Person {age: 40})
      """
    When executing query:
      """
      MERGE (a:Person {age: 30})-[r:KNOWS {since: 2020}]->(b:Person {age: 40.0})
      RETURN a.age AS a, r.since AS since, b.age AS b
      """
    Then the result should be, in any order:
      | a    | since  | b  |
      | 30.0 | 2020.0 | 40 |
    And no side effects

  Scenario: The rows after DELETE keep what was bound before it
    Given an empty graph
    And having executed:
      """
      CREATE (:A {x: 1})
      """
    When executing query:
      """
      MATCH (n:A) WITH n, n.x AS x DELETE n RETURN x
      """
    Then the result should be, in any order:
      | x |
      | 1 |
    And the side effects should be:
      | -nodes      | 1 |
      | -labels     | 1 |
      | -properties | 1 |
